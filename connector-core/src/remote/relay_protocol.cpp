#include "remote/relay_protocol.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "common/json.hpp"
#include "logging/log_sanitizer.hpp"

namespace corvane::zelto_bridge {
namespace {

constexpr std::size_t kRefusalBodyCap = 1024;
constexpr std::size_t kCommandMessageCap = 1024 * 1024;

std::string encode_query_value(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

}  // namespace

std::string build_ws_url(const RelayUrlParts& parts) {
  return "wss://" + parts.api_host + "/?token=" + encode_query_value(parts.access_token) +
         "&userId=" + encode_query_value(parts.user_id) + "&deviceId=" + encode_query_value(parts.machine_id) +
         "&deviceType=desktop-connector-bridge";
}

nlohmann::json build_init_frame(std::string_view init_id, std::string_view bridge_id, std::int64_t now_unix_ms) {
  const std::string bridge(bridge_id);
  nlohmann::json device = {
      {"platform", "linux"}, {"formFactor", "desktop"}, {"deviceType", "desktop-connector"}, {"tier", "standard"}};
  nlohmann::json payload = {{"cmd", "init"},           {"protocolVersion", 1},
                            {"isBridge", true},        {"bridgeId", bridge},
                            {"clientInstanceId", bridge + "-bridge"}, {"device", std::move(device)}};
  return {{"v", 1},           {"id", std::string(init_id)}, {"ts", now_unix_ms},
          {"type", "command"}, {"handler", "transport"},     {"payload", std::move(payload)}};
}

bool is_init_ack(std::string_view text, std::string_view init_id) {
  const auto document = json::parse_strict(text, 1024 * 1024);
  if (!document || !document->is_object()) return false;
  const auto type = document->find("type");
  const auto id = document->find("id");
  const auto payload = document->find("payload");
  if (type == document->end() || *type != "response") return false;
  if (id == document->end() || !id->is_string() || id->get_ref<const std::string&>() != init_id) return false;
  if (payload == document->end() || !payload->is_object()) return false;
  const auto success = payload->find("success");
  return success != payload->end() && success->is_boolean() && success->get<bool>();
}

std::string upgrade_refusal_text(unsigned status, std::string_view reason_phrase,
                                 const std::optional<std::string>& body) {
  std::string text = "websocket HTTP " + std::to_string(status) + " " + std::string(reason_phrase) + " body=";
  if (!body) return text + "None";
  const std::string kept = body->substr(0, kRefusalBodyCap);
  const std::string quoted = nlohmann::json(kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text + "Some(" + log_sanitizer::redact_stream_secrets(quoted) + ")";
}

CloseSummary close_frame_summary(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code || *code == 0) return {1000, "no_close_frame"};
  return {*code, std::string(reason)};
}

std::optional<TransportCommandMessage> read_transport_command(std::string_view text) {
  const auto message = json::parse_strict(text, kCommandMessageCap);
  if (!message || !message->is_object()) return std::nullopt;
  const auto type = message->find("type");
  const auto command = message->find("command");
  const auto correlation = message->find("correlation_id");
  if (type == message->end() || *type != "transport_command") return std::nullopt;
  if (command == message->end() || !command->is_string()) return std::nullopt;
  if (correlation == message->end() || !correlation->is_string()) return std::nullopt;
  const auto args = message->find("args");
  return TransportCommandMessage{command->get<std::string>(), *correlation,
                                 args == message->end() ? nlohmann::json::object() : *args};
}

}  // namespace corvane::zelto_bridge
