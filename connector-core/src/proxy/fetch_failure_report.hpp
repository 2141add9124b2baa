#pragma once
// The diagnosis and report of a renderer that never fetched its stream; apart from the watch
// (proxy/network_session_watch.hpp) so that the watch's users do not compile JSON.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy/network_session_watch.hpp"

namespace corvane::proxy {

// A renderer that never fetched its stream, as the report hands it to the fetch-failure
// diagnosis.
struct ProxyFetchFailure {
  std::string renderer_name;
  std::string renderer_ip;
  std::string stream_uri_host;
  std::uint16_t proxy_port = 0;
  std::string self_probe;  // "ok" or "fail"
  nlohmann::json candidates = nlohmann::json::array();
  NetworkFetchReportContext context;
  std::string session_id;
  // The program's bound port as the report ran: the loopback re-check probes it; 0 skips it.
  std::uint16_t bound_port = 0;
};

// A renderer that never fetched: the loopback re-check (two probes 400 ms apart, blocking the
// calling thread, which is the report's own and never one of the proxy's), the diagnosis, the
// log lines, the beacon "emitting proxy_fetch_failed" and the web-view event.
// The web-view event goes to `listener`, as do the probes.
void emit_proxy_fetch_failed(FetchReportListener& listener, const ProxyFetchFailure& failure);

// The listener's class of the renderer; standard when nothing is known of it.
bool is_deep_buffer_renderer(FetchReportListener& listener, const std::optional<NetworkFetchReportContext>& context);

}  // namespace corvane::proxy
