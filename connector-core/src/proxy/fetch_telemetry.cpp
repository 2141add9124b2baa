#include "proxy/fetch_telemetry.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/port_state.hpp"
#include "proxy/request.hpp"
#include "proxy/tokens.hpp"

namespace corvane::proxy::proxy_fetch_telemetry {
HeaderList parse_http_request_headers(std::string_view request_text) {
  HeaderList headers;
  bool first = true;
  while (!request_text.empty()) {
    const auto lf = request_text.find('\n');
    std::string_view line = request_text.substr(0, lf);
    request_text = lf == std::string_view::npos ? std::string_view{} : request_text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = ascii::trim(line.substr(0, colon));
    if (name.empty()) continue;
    headers.emplace_back(std::string(name), std::string(ascii::trim(line.substr(colon + 1))));
  }
  return headers;
}

void finalize_session_fetch_telemetry(FetchTelemetryStore& store, std::string_view session_id,
                                      HeaderList request_headers, std::uint16_t response_status,
                                      std::string_view content_type, std::optional<std::uint64_t> content_length,
                                      std::uint64_t bytes_served) {
  auto table = store.sessions.lock();
  if (table.was_poisoned()) return;
  (*table)[std::string(session_id)] = SessionFetchTelemetry{std::move(request_headers), response_status,
                                                            std::string(content_type), content_length, bytes_served};
}

std::uint64_t peek_session_bytes_served(FetchTelemetryStore& store, std::string_view session_id) {
  auto table = store.sessions.lock();
  if (table.was_poisoned()) return 0;
  const auto found = table->find(std::string(session_id));
  return found == table->end() ? 0 : found->second.bytes_served;
}

std::optional<nlohmann::json> take_session_fetch_telemetry(FetchTelemetryStore& store, std::string_view session_id) {
  SessionFetchTelemetry record;
  {
    auto table = store.sessions.lock();
    if (table.was_poisoned()) return std::nullopt;
    const auto found = table->find(std::string(session_id));
    if (found == table->end()) return std::nullopt;
    record = std::move(found->second);
    table->erase(found);
  }
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : record.request_headers) headers[name] = value;
  return nlohmann::json{{"request_headers", std::move(headers)},
                        {"response_status", record.response_status},
                        {"content_type", record.content_type},
                        {"content_length", record.content_length ? nlohmann::json(*record.content_length) : nlohmann::json()},
                        {"bytes_served", record.bytes_served}};
}

void note_strategy_proxy_session(LastStrategySession& last, std::string_view stream_url) {
  auto id = session_id_from_stream_url(stream_url);
  if (!id) return;
  auto noted = last.session_id.lock();
  if (noted.was_poisoned()) return;
  *noted = std::move(*id);
}

std::optional<nlohmann::json> take_last_strategy_fetch_telemetry(FetchTelemetryStore& store, LastStrategySession& last) {
  std::optional<std::string> id;
  {
    auto noted = last.session_id.lock();
    if (noted.was_poisoned()) return std::nullopt;
    id = std::exchange(*noted, std::nullopt);
  }
  if (!id) return std::nullopt;
  return take_session_fetch_telemetry(store, *id);
}

}  // namespace corvane::proxy::proxy_fetch_telemetry

namespace corvane::proxy {

void log_stream_request_rejected(std::string_view reason, std::string_view session_id, std::string_view client_ip,
                                 std::uint16_t port) {
  const std::string prefix = session_id_prefix(session_id);
  const auto pid = static_cast<long>(::getpid());
  log_line(LogLevel::warn,
           fmt::format("[Proxy] stream rejected ({}) session_id_prefix={} serving_pid={} bound_port={} client_ip={}",
                       reason, prefix, pid, port, client_ip));
  write_beacon("warn", "Proxy", "stream request rejected",
               {{"reason", reason},
                {"session_id_prefix", prefix},
                {"serving_pid", pid},
                {"bound_port", port},
                {"client_ip", client_ip}});
}

}  // namespace corvane::proxy
