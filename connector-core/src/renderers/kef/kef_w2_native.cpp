#include "renderers/kef/kef_w2_native.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::kef_w2_volume {
namespace {

constexpr std::string_view kKefW2NativeTarget = "corvane_connector_core::kef_w2_volume";
constexpr std::size_t kMaxReply = 64 * 1024;

const HttpClient& http_client() {
  static const HttpClient client(HttpClient::Defaults{.total_timeout = std::chrono::seconds(3)});
  return client;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

std::string compact(const nlohmann::json& value) {
  return log_sanitizer::escape_control_bytes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The speaker's base URL; only an IPv4 literal becomes a host.
Result<std::string> base_url(const std::string& ip) {
  if (!network_interfaces::Ipv4Address::parse(ip)) return fail("builder error: not an IPv4 address");
  return fmt::format("http://{}", ip);
}

}  // namespace

void log_kef_native_volume(std::string_view op, std::string_view status, std::int64_t ms) {
  CORVANE_LOG_INFO(kKefW2NativeTarget, "kef_native_volume op={} status={} ms={}", op, status, ms);
  diagnostic_log::log("info", "kef_native_volume", "kef_native_volume",
                      nlohmann::json{{"ms", ms}, {"op", op}, {"status", status}});
}

Result<std::uint8_t> parse_i32_value(const nlohmann::json& reply, std::string_view context) {
  const nlohmann::json* list = nullptr;
  if (reply.is_array()) {
    list = &reply;
  } else if (reply.is_object() && reply.contains("value") && reply["value"].is_array()) {
    list = &reply["value"];
  }
  if (list == nullptr) return fail(fmt::format("KEF API: unexpected JSON shape: {}", compact(reply)));
  if (list->empty()) return fail(fmt::format("KEF {}: empty response", context));
  const auto& first = list->front();
  const nlohmann::json* value = nullptr;
  if (first.is_object()) {
    if (first.contains("i32_")) {
      value = &first["i32_"];
    } else if (first.contains("value") && first["value"].is_object() && first["value"].contains("i32_")) {
      value = &first["value"]["i32_"];
    }
  }
  if (value != nullptr && value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::uint8_t>(std::min<std::uint64_t>(number, 100));
      }
    } else {
      return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value->get<std::int64_t>(), 0, 100));
    }
  }
  return fail(fmt::format("KEF {}: missing i32_ in {}", context, compact(first)));
}

std::string set_data_body(std::uint8_t volume, std::int64_t now_unix_ms) {
  nlohmann::ordered_json body;
  body["_nocache"] = now_unix_ms;
  body["path"] = "player:volume";
  body["role"] = "value";
  nlohmann::ordered_json value;
  value["i32_"] = std::min<int>(volume, 100);
  value["type"] = "i32_";
  body["value"] = std::move(value);
  return body.dump();
}

Result<std::uint8_t> get_volume(const std::string& ip) {
  const auto started = std::chrono::steady_clock::now();
  auto base = base_url(ip);
  if (!base) return fail(fmt::format("KEF getData send: {}", base.error().message));
  HttpRequest request;
  request.url = *base + "/api/getData?path=player%3Avolume&roles=value";
  request.max_response_bytes = kMaxReply;
  const auto answer = http_client().send(std::move(request));
  if (!answer) return fail(fmt::format("KEF getData send: {}", answer.error().message));
  if (!answer->is_success()) {
    log_kef_native_volume("get", "http_error", elapsed_ms(started));
    return fail(fmt::format("KEF getData HTTP {}", answer->status));
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("KEF getData JSON: {}", error.what()));
  }
  auto volume = parse_i32_value(reply, "player:volume");
  if (volume) log_kef_native_volume("get", "ok", elapsed_ms(started));
  return volume;
}

Status set_volume(const std::string& ip, std::uint8_t volume) {
  const auto started = std::chrono::steady_clock::now();
  auto base = base_url(ip);
  if (!base) return fail(fmt::format("KEF setData send: {}", base.error().message));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = *base + "/api/setData";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = set_data_body(volume, now_ms);
  request.max_response_bytes = kMaxReply;
  const auto answer = http_client().send(std::move(request));
  if (!answer) return fail(fmt::format("KEF setData send: {}", answer.error().message));
  if (answer->is_success()) {
    log_kef_native_volume("set", "ok", elapsed_ms(started));
    return {};
  }
  log_kef_native_volume("set", "http_error", elapsed_ms(started));
  return fail(fmt::format("KEF setData HTTP {}", answer->status));
}

}  // namespace corvane::kef_w2_volume
