#pragma once
// The proxy's HTTP/1.1 listener: the first free port of a range, one request per connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/renderer_transcode.hpp"
#include "common/result.hpp"
#include "net/lan_address.hpp"
#include "proxy/context.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/port_state.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::proxy {

struct ListenerOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t first_port = kCanonicalPort;
  std::uint16_t last_port = kLastPort;
  // A client has this long to deliver its request head and body; replies then flow for as
  // long as the client reads them.
  std::chrono::milliseconds request_read_limit{10'000};
  // Pending connections the kernel keeps; a short queue drops the SYNs of a burst of clients,
  // which then wait a second or more to retry.
  int listen_backlog = 1024;
  // Connections past this many are answered 503 at once, unless a stream stalled on a client
  // that holds more than its share can give way.
  std::size_t max_connections = 2048;
  // One host's share of the slots: once half are taken, its connections still sending their
  // head are capped at this many, and its streams beyond this many are the first to close
  // when no slot is left. Connections still sending their head, from all hosts together, are
  // bounded apart (kMaxIntakeConnections): past it a new one closes the oldest of them.
  std::size_t per_address_connections = 64;
  unsigned io_threads = 2;
};

class ProxyListener {
 public:
  // Binds the first free port of the range (one warn line per busy port) and starts
  // accepting. Fails with "failed to bind any port {first}-{last}: {error}".
  static Result<std::unique_ptr<ProxyListener>> bind(const ListenerOptions& options,
                                                     std::shared_ptr<const ProxyContext> context);
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  std::uint16_t port() const;
  std::size_t open_connections() const;
  // Streams closed to free a slot for another client.
  std::size_t stalled_streams_closed() const;
  // Connections closed while still sending their request head, to make room for a new one.
  std::size_t idle_connections_closed() const;
  // Re-detects the primary LAN address whenever the LAN addresses change, on a thread this
  // listener stops and joins when it goes.
  void watch_lan_addresses(std::chrono::milliseconds interval = kLanAddressCheckInterval);

  struct Impl;

 private:
  explicit ProxyListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ProxyStartInputs {
  ProxyProviders providers;
  bool is_service = false;
  ListenerOptions options;
};

// What the proxy keeps for the life of one program: the listeners it started and what it was
// started with, so a play that finds nothing bound starts it again alike. The shared state holds
// the one instance; its listeners are stopped and joined when the state goes, and a test that
// builds its own state starts with none.
struct ProxyRuntime {
  std::mutex mutex;
  // What the latest start was given; nothing before the first.
  std::optional<ProxyStartInputs> start_inputs;  // guarded by mutex
  // The program's view of the network and the primary LAN address chosen from it: the
  // listeners, the stream URLs, discovery and the fleet report read this one.
  const std::shared_ptr<LanAddress> lan_address = std::make_shared<LanAddress>();
  // The port the latest listener bound: 0 until one is. The listeners' routes and the session
  // tasks read it too.
  const std::shared_ptr<BoundPort> bound_port = std::make_shared<BoundPort>();
  // Every listener bound, serving until the runtime goes; the first watches the LAN addresses.
  // Shared pointers carry their own deleter, so code that only reaches the runtime (through the
  // shared state) does not need the listener's definition.
  std::vector<std::shared_ptr<ProxyListener>> running;  // guarded by mutex
  // The proxy session the latest play strategy handed a renderer.
  proxy_fetch_telemetry::LastStrategySession last_strategy_session;
  // The streams its listeners serve and the sessions a pause holds.
  const std::shared_ptr<proxy_stream_halt::StreamHalts> stream_halts = std::make_shared<proxy_stream_halt::StreamHalts>();
  // The stream each renderer was last handed and the relayed ones a newer play replaced: the
  // plays tell it, the listeners answer with it.
  const std::shared_ptr<HandedStreams> handed_streams = std::make_shared<HandedStreams>();
  // What the listeners saw of each network session's fetches, read by the plays: the watches
  // and the latest fetch's telemetry. Declared before the session tasks, whose fetch reports
  // read the watches until they are joined.
  const std::shared_ptr<NetworkSessionWatches> session_watches = std::make_shared<NetworkSessionWatches>();
  const std::shared_ptr<proxy_fetch_telemetry::FetchTelemetryStore> fetch_telemetry =
      std::make_shared<proxy_fetch_telemetry::FetchTelemetryStore>();
  // Work the registered sessions start off the play's thread (a queued track's upstream
  // warm-up): asked to stop and joined when the runtime goes, before the listeners.
  runtime::BackgroundTasks session_tasks;
  // The state sync's port mismatch beacon, once for the program.
  PortMismatchBeacon port_mismatch_beacon;
};

// The proxy runtime of the program that built `state`.
ProxyRuntime& runtime_of(const app_state_lock::AppStateLock& state);

// Starts the program's proxy on all interfaces: keeps the secret and the tunnel-URL holder
// (first values win), binds, and answers the bound port, or 0 when nothing could be bound.
// The listener then runs until `runtime` goes. The setup sequence calls this once, with
// `proxy_sessions` and the boot random bytes of the application state.
std::uint16_t start_proxy(ProxyRuntime& runtime, SessionMapHandle sessions, std::span<const std::uint8_t> secret,
                          std::shared_ptr<TunnelUrlHolder> tunnel_url, ProxyProviders providers = {},
                          bool is_service = false, const ListenerOptions& options = {});

// True once `bound` is set, polling every 50 ms until the limit.
bool await_proxy_ready(const BoundPort& bound, std::chrono::milliseconds limit);

// The port for a play request, starting the proxy when nothing is bound yet.
Result<std::uint16_t> ensure_proxy_ready_for_playback(app_state_lock::AppStateLock& state,
                                                      std::chrono::milliseconds limit);

// Whether the proxy can serve a stream converted this way: every conversion of a local file,
// and streams relayed from the network to WAV.
bool can_serve_transcode(audio::RendererTranscode transcode, bool network_source);

// Copies the bound port into the state's `proxy_port`.
void sync_app_state_proxy_port(app_state_lock::AppStateLock& state);
// The port the web view is told.
std::uint16_t advertised_stream_proxy_port(app_state_lock::AppStateLock& state);
// Bound, and the catalogue file exists.
bool is_local_file_server_healthy(const BoundPort& bound);

// Where renderers reach the proxy: the LAN address its self-probe validated and the advertised
// port. Fails with "Proxy not started" while no port is advertised, else with the address
// choice's error. Blocks while the self-probes run.
struct ProxyInfo {
  std::string host_ip;
  std::uint16_t port = 0;
};
Result<ProxyInfo> proxy_info(app_state_lock::AppStateLock& state);

}  // namespace corvane::proxy
