#pragma once
// Per session, the last request a network renderer made and what the proxy answered: the
// evidence for a "stream rejected" report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/poison_mutex.hpp"

namespace corvane::proxy::proxy_fetch_telemetry {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SessionFetchTelemetry {
  HeaderList request_headers;
  std::uint16_t response_status = 0;
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  std::uint64_t bytes_served = 0;
};

// The latest fetch of every network session the proxy of one program served. The program's
// proxy runtime holds one and hands it to the listeners it starts; a test builds its own.
struct FetchTelemetryStore {
  PoisonMutex<std::unordered_map<std::string, SessionFetchTelemetry>> sessions;
};

// The header lines of the request head, in order, names and values trimmed.
HeaderList parse_http_request_headers(std::string_view request_text);

void finalize_session_fetch_telemetry(FetchTelemetryStore& store, std::string_view session_id,
                                      HeaderList request_headers, std::uint16_t response_status,
                                      std::string_view content_type, std::optional<std::uint64_t> content_length,
                                      std::uint64_t bytes_served);

std::uint64_t peek_session_bytes_served(FetchTelemetryStore& store, std::string_view session_id);
// Removes the record and answers it as an object (a repeated header name shows its last value).
std::optional<nlohmann::json> take_session_fetch_telemetry(FetchTelemetryStore& store, std::string_view session_id);

// The proxy session the latest play strategy handed a renderer, whose telemetry a "stream
// rejected" report takes. The proxy runtime of a state holds the one its plays note.
struct LastStrategySession {
  PoisonMutex<std::optional<std::string>> session_id;
};

void note_strategy_proxy_session(LastStrategySession& last, std::string_view stream_url);
std::optional<nlohmann::json> take_last_strategy_fetch_telemetry(FetchTelemetryStore& store, LastStrategySession& last);

}  // namespace corvane::proxy::proxy_fetch_telemetry

namespace corvane::proxy {

// The warn line and beacon of every refused stream request.
void log_stream_request_rejected(std::string_view reason, std::string_view session_id, std::string_view client_ip,
                                 std::uint16_t bound_port);

}  // namespace corvane::proxy
