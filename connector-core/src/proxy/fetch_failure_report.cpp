// The report of a renderer that never fetched its stream: re-check that the stream service
// answers on loopback, diagnose the network, and tell the log, the beacons and the web view.
#include "proxy/fetch_failure_report.hpp"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/proxy_log.hpp"
#include "net/network_reachability.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/port_state.hpp"

namespace corvane::proxy {
namespace {

constexpr auto kLoopbackRetryDelay = std::chrono::milliseconds(400);

// "ok" when the proxy answers on loopback `port` now or 400 ms later; the caller's text when it
// answers neither time or is not bound.
std::string loopback_self_probe(FetchReportListener& listener, std::uint16_t port, const std::string& caller_text) {
  if (port == 0) return caller_text;
  if (listener.self_probe("127.0.0.1", port)) return "ok";
  std::this_thread::sleep_for(kLoopbackRetryDelay);
  return listener.self_probe("127.0.0.1", port) ? "ok" : caller_text;
}

}  // namespace

bool is_deep_buffer_renderer(FetchReportListener& listener, const std::optional<NetworkFetchReportContext>& context) {
  return context && listener.is_deep_buffer(*context);
}

void emit_proxy_fetch_failed(FetchReportListener& listener, const ProxyFetchFailure& failure) {
  const std::string self_probe = loopback_self_probe(listener, failure.bound_port, failure.self_probe);
  const auto adapters = listener.list_adapters();
  const nlohmann::json* summary = failure.candidates.is_null() ? nullptr : &failure.candidates;
  const auto diagnostic = network_reachability::diagnose_proxy_fetch_failure(
      failure.renderer_name, failure.renderer_ip, failure.stream_uri_host, self_probe, summary, adapters);

  const bool deep_buffer = is_deep_buffer_renderer(listener, failure.context);
  const std::uint64_t threshold_secs = deep_buffer ? 45 : 10;
  const std::uint64_t debounce_secs = deep_buffer ? 5 : 0;
  nlohmann::json payload = {{"renderer_name", failure.renderer_name},
                            {"renderer_ip", failure.renderer_ip},
                            {"stream_host", failure.stream_uri_host},
                            {"stream_port", failure.proxy_port},
                            {"platform", "linux"},
                            {"self_probe", failure.self_probe},
                            {"guidance", diagnostic.guidance},
                            {"failure_step", diagnostic.failure_step},
                            {"renderer_class", deep_buffer ? "deep_buffer" : "standard"},
                            {"device_never_reached_threshold_secs", threshold_secs}};
  if (summary != nullptr) payload["stream_host_probe_summary"] = *summary;
  network_reachability::merge_reachability_network_fields(payload, diagnostic);
  const std::string payload_text = payload.dump();

  log_line(LogLevel::info, fmt::format("[Proxy] emitting proxy_fetch_failed {}", payload_text));
  log_line(LogLevel::info, fmt::format("[Proxy] proxy_fetch_failed_emitted renderer={} session={} "
                                       "sustained_failure_threshold_secs={} debounce_window_secs={} payload={}",
                                       failure.renderer_name, failure.session_id, threshold_secs, debounce_secs,
                                       payload_text));
  write_beacon("info", "playback", "emitting proxy_fetch_failed", payload);
  listener.emit_proxy_fetch_failed_event(payload_text);
}

}  // namespace corvane::proxy
