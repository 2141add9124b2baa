#pragma once
// The relay's wire texts: the connection URL, the init frame and its acknowledgement, and the
// end texts of a refused upgrade and of a received close.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::zelto_bridge {

struct RelayUrlParts {
  std::string api_host;  // authority of the backend's API origin ("api.corvane.io[:port]")
  std::string access_token;
  std::string user_id;  // empty without a readable sign-in
  std::string machine_id;
};

// "wss://<host>/?token=..&userId=..&deviceId=..&deviceType=desktop-connector-bridge", every
// value percent-encoded so a value can never add or change a query key.
std::string build_ws_url(const RelayUrlParts& parts);

// The first message of every connection; keys in ascending order.
nlohmann::json build_init_frame(std::string_view init_id, std::string_view bridge_id, std::int64_t now_unix_ms);

// Whether `text` acknowledges the init frame `init_id`: JSON, "type" "response", "id" equal to
// `init_id`, and "payload"."success" the boolean true.
bool is_init_ack(std::string_view text, std::string_view init_id);

// The end text of an upgrade the relay answered with an HTTP error. The body is outside text
// and may echo the URL: at most 1 KiB of it is kept, quoted and escaped, with token values
// redacted.
std::string upgrade_refusal_text(unsigned status, std::string_view reason_phrase,
                                 const std::optional<std::string>& body);

// An inbound transport command: "type" "transport_command" with a text "command" and a text
// "correlation_id"; "args" an empty object when absent.
struct TransportCommandMessage {
  std::string command;
  nlohmann::json correlation_id;
  nlohmann::json args;
};

// The command a relay text carries; nothing for any other text (not strict JSON, over 1 MiB,
// another type, a command or id that is not text).
std::optional<TransportCommandMessage> read_transport_command(std::string_view text);

struct CloseSummary {
  std::uint16_t code;
  std::string reason;
};

// A received close: no frame (or a frame without a code) gives 1000 "no_close_frame".
CloseSummary close_frame_summary(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace corvane::zelto_bridge
