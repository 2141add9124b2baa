#pragma once
// Whether a network renderer really came to fetch the stream it was handed. Each network
// session is watched from its registration; every fetch of it is noted; some seconds later a
// one-shot report decides whether the renderer reached us, and when it did not and the
// silence is not expected (a paused renderer holding a prefetch, a deep-buffer renderer that
// fetches late), probes this computer's addresses and hands the failure on. The same tables
// record whether a queued gapless prefetch was delivered, whether a network transcode of a
// session failed, and what the proxy's own fetches of a relayed session's origin came to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/background_tasks.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "model/device_profile.hpp"
#include "net/network_reachability.hpp"
#include "proxy/stream_host.hpp"

namespace corvane::proxy {

// What a fetch report knows of the network renderer a stream was registered for.
struct NetworkFetchReportContext {
  std::string renderer_name;
  std::string renderer_ip;
  std::string manufacturer;
  std::string model;
  std::string transport_type;
  std::string renderer_id;
  // The AVTransport control URL.
  std::string control_url;
  std::uint16_t proxy_port = 0;
  // The stream is a queued next track.
  bool gapless_prefetch = false;
  // The renderer record's device profile.
  device_profile::DeviceProfile profile;
};

enum class GaplessPrefetchDelivery { Pending, Delivered, NeverReached };

struct NetworkSessionReachability {
  // A fetch came from the renderer the stream was handed to (latched).
  bool device_reached_us = false;
  // Some fetch of the session reached the proxy, from any address.
  bool fetched = false;
  // The peer address of the latest fetch.
  std::optional<std::string> fetch_from_ip;
  // The session serves a DSD file as stored, not converted.
  bool carries_dsd_as_stored = false;
  // The session serves its track converted (a transcode of the file or of the origin's body).
  bool converted = false;
  // Some fetch of the session got the start of its data: a converted body once it is converted.
  bool data_delivered = false;
};

// What the proxy of one program has seen of its network sessions: the watches, the queued
// prefetches' deliveries, the failed transcodes and the failed fetches. The program's proxy
// runtime holds one and hands it to the listeners it starts; a test builds its own. Every
// table has its own lock, held for a lookup only.
class NetworkSessionWatches {
 public:
  NetworkSessionWatches();
  ~NetworkSessionWatches();
  NetworkSessionWatches(const NetworkSessionWatches&) = delete;
  NetworkSessionWatches& operator=(const NetworkSessionWatches&) = delete;

  struct Tables;
  Tables& tables() const { return *tables_; }

 private:
  std::unique_ptr<Tables> tables_;
};

// Starts (or renews) the watch; entries registered an hour ago or more are dropped first. A
// renewal keeps the fetch flags.
void register_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id, std::string_view renderer_ip,
                                    const time::Clock& clock = time::system_clock());
// On every stream request of a network session; writes its beacon even for an unwatched one.
void note_network_session_fetch(NetworkSessionWatches& watches, std::string_view session_id, std::string_view peer_ip,
                                const std::optional<std::string>& expected_renderer_ip);
// (false, false, none) for an unwatched session.
NetworkSessionReachability network_session_reachability(const NetworkSessionWatches& watches,
                                                        std::string_view session_id);
// The watched session's data (a success answer's body, not an error page) reached `peer_ip`:
// the first time for each of the first 16 peers is kept. A HEAD or a fetch that got no data
// is no delivery.
void note_network_session_data(NetworkSessionWatches& watches, std::string_view session_id, std::string_view peer_ip);
// When the watched session's data first reached `peer_ip`.
std::optional<time::SteadyTime> first_data_to(const NetworkSessionWatches& watches, std::string_view session_id,
                                             std::string_view peer_ip);
void clear_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id);
// Notes on a watched session that it serves a DSD file as stored.
void mark_session_carries_dsd_as_stored(NetworkSessionWatches& watches, std::string_view session_id);
// Notes on a watched session that it serves its track converted.
void mark_session_converted(NetworkSessionWatches& watches, std::string_view session_id);

void mark_gapless_prefetch_session(NetworkSessionWatches& watches, std::string_view session_id);
std::optional<GaplessPrefetchDelivery> gapless_prefetch_delivery(const NetworkSessionWatches& watches,
                                                                 std::string_view session_id);
// True only for a session whose prefetch the report gave up on.
bool gapless_prefetch_delivery_failed(const NetworkSessionWatches& watches, std::string_view stream_url);
void record_gapless_prefetch_never_reached(NetworkSessionWatches& watches, std::string_view session_id,
                                          std::string_view renderer_name);

void note_network_session_transcode_failed(NetworkSessionWatches& watches, std::string_view session_id);
bool network_session_transcode_failed_for_stream_url(const NetworkSessionWatches& watches,
                                                     std::string_view stream_url);

// A fetch of the session ended with an error (an upstream that broke off, a failed transcode):
// `what` says what failed. A later fetch of the session clears it. The latest
// kSessionFailureCapacity sessions are kept.
inline constexpr std::size_t kSessionFailureCapacity = 64;
void note_network_session_failed(NetworkSessionWatches& watches, std::string_view session_id, std::string_view what);
// What ended the stream's latest fetch, when it ended with an error.
std::optional<std::string> network_session_failure_for_stream_url(const NetworkSessionWatches& watches,
                                                                  std::string_view stream_url);

// What the proxy's own fetches of a relayed session's origin came to: an origin that cannot be
// reached, or answers with an error status, is why a renderer given the session cannot play,
// whatever the renderer then says. The latest answer counts; the latest
// kSessionFailureCapacity sessions are kept.
struct OriginFetch {
  enum class State { Pending, Answered, Failed };
  State state = State::Pending;
  // When it failed: what went wrong ("upstream timed out: ...", "connection refused", an
  // HTTP status), with no secret of the URL.
  std::string failure;
  // The origin answered, with a status outside 200 to 299.
  bool refused_by_status = false;
};
void note_origin_fetch_started(NetworkSessionWatches& watches, std::string_view session_id);
void note_origin_fetch_answered(NetworkSessionWatches& watches, std::string_view session_id);
void note_origin_fetch_failed(NetworkSessionWatches& watches, std::string_view session_id, std::string_view failure,
                              bool refused_by_status);
// Nothing when the proxy never fetched the session's origin.
std::optional<OriginFetch> origin_fetch_of(const NetworkSessionWatches& watches, std::string_view session_id);

// The bound port wins over a stale one passed in (with a warn line); `gapless_prefetch` false.
NetworkFetchReportContext network_fetch_report_context_from_fields(
    const BoundPort& bound, std::string_view renderer_name, std::string_view renderer_ip, std::string_view manufacturer,
    std::string_view model, std::string_view transport_type, std::string_view renderer_id, std::string_view control_url,
    std::uint16_t port, const device_profile::DeviceProfile& profile);

void log_proxy_fetch_suppressed(std::string_view reason, std::string_view session_id, std::string_view renderer_name,
                                std::uint64_t sustained_failure_threshold_secs, std::uint64_t debounce_window_secs,
                                const nlohmann::json& extra);

// A renderer that never fetched its stream (proxy/fetch_failure_report.hpp).
struct ProxyFetchFailure;

// What the fetch report asks of the program around the proxy, and where it tells of a renderer
// that never fetched. The play road hands it to each report it schedules; it outlives them.
//
// Thread contract for every member: called on the report's own thread (a session task of the
// proxy runtime, never one of the proxy's I/O threads), with no lock of the proxy held. A member
// may block: the transport-state query and the probes wait on the network.
class FetchReportListener {
 public:
  virtual ~FetchReportListener() = default;

  // A renderer that buffers deeply and fetches late: the report waits longer for it.
  virtual bool is_deep_buffer(const NetworkFetchReportContext& context) = 0;
  // The renderer's AVTransport state, asked before a queued prefetch is reported; a failure
  // counts as paused.
  virtual Result<std::string> transport_state(const std::string& control_url) = 0;
  // The web view's "proxy_fetch_failed" with its payload.
  virtual void emit_proxy_fetch_failed_event(const std::string& payload_json) = 0;

  // The proxy's own diagnosis of this computer; a test replaces them. The report of a failure
  // (emit_proxy_fetch_failed), this computer's candidate hosts for the renderer, the proxy's
  // self-probe of a host, and the adapters.
  virtual void report_fetch_failed(const ProxyFetchFailure& failure);
  virtual std::vector<StreamHostCandidate> collect_candidates(LanAddress& lan_address, std::string_view renderer_ip);
  virtual bool self_probe(std::string_view host, std::uint16_t port);
  virtual std::vector<network_reachability::AdapterIp> list_adapters();
};

// For a process (or a test) without a web view or renderer knowledge: every renderer is of the
// standard class, the transport state is never known (so a queued prefetch counts as paused),
// and the event goes nowhere. A test derives from it to hear only the calls it checks.
class NoFetchReportListener : public FetchReportListener {
 public:
  bool is_deep_buffer(const NetworkFetchReportContext&) override { return false; }
  Result<std::string> transport_state(const std::string&) override { return fail("transport state not available"); }
  void emit_proxy_fetch_failed_event(const std::string&) override {}
};

struct FetchReportTimings {
  std::chrono::milliseconds standard_threshold{10000};
  std::chrono::milliseconds deep_buffer_threshold{45000};
  std::chrono::milliseconds grace{4000};
  std::chrono::milliseconds debounce{5000};
};

struct FetchReportTask {
  std::string session_id;
  std::string expected_renderer_ip;
  std::optional<NetworkFetchReportContext> context;
  std::optional<std::string> stream_uri_host;
  // The report's hold on the session's watch, taken when it is scheduled; 0 takes one when
  // the run starts.
  std::uint64_t report_token = 0;
};

// Starts the report on a thread of `tasks`, which `watches`, `lan_address` and `bound_port` outlive; when the tasks are
// asked to stop, a report still waiting ends its watch and stops without reporting. Each scheduled report holds a token
// on the session's watch, so of two reports for one session the earlier one does not end the watch the later one still
// reads.
void schedule_network_session_fetch_report(runtime::BackgroundTasks& tasks, NetworkSessionWatches& watches,
                                           LanAddress& lan_address, const BoundPort& bound_port,
                                           FetchReportListener& listener, std::string_view session_id,
                                           std::string_view expected_renderer_ip,
                                           std::optional<NetworkFetchReportContext> context,
                                           std::optional<std::string> stream_uri_host);

// Runs one report to its end on the calling thread, as the scheduled thread does; a stop
// request ends its waits early, as above.
void run_network_session_fetch_report(NetworkSessionWatches& watches, LanAddress& lan_address,
                                      const BoundPort& bound_port, FetchReportListener& listener, FetchReportTask task,
                                      const FetchReportTimings& timings = {}, std::stop_token stop = {});

}  // namespace corvane::proxy
