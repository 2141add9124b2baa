#include "proxy/control_routes.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/random.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/port_state.hpp"
#include "proxy/ranges.hpp"
#include "proxy/tokens.hpp"

namespace corvane::proxy {
namespace {

template <typename Visit>
std::optional<std::string> first_line_value(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = visit(line)) return value;
  }
  return std::nullopt;
}

Reply json_head_and_body(std::string_view status_line, const nlohmann::json& value) {
  Reply reply;
  reply.body = value.dump();
  reply.head = fmt::format("{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                           status_line, reply.body.size());
  return reply;
}

std::string json_text_or_empty(const nlohmann::json& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

Reply write_json_response(std::uint16_t status, std::string_view reason, const nlohmann::json& value) {
  Reply reply;
  reply.body = value.dump();
  reply.head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      status, reason, reply.body.size());
  return reply;
}

Reply health_reply() {
  return Reply::fixed(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

Reply instance_reply(const nlohmann::json& identity) { return json_head_and_body("HTTP/1.1 200 OK", identity); }

Reply yield_canonical_reply() {
  log_line(LogLevel::info,
           "[InstanceGuard] yield-canonical requested — this process keeps its listener; requester binds fallback");
  return json_head_and_body("HTTP/1.1 200 OK",
                            {{"ok", true}, {"pid", static_cast<long>(::getpid())}, {"will_yield", false}});
}

Reply handle_register_file(const ProxyContext& context, const Request& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Reply::fixed(kBadRequest);
  const std::string file_path = json_text_or_empty(body, "file_path");
  const std::string machine_id = json_text_or_empty(body, "machine_id");
  if (file_path.empty() || machine_id.empty()) return Reply::fixed(kBadRequest);

  const std::string expected_id = context.providers.machine_id();
  if (machine_id != expected_id) {
    log_line(LogLevel::warn, fmt::format("[Proxy] register-file rejected: machine_id mismatch (got={}, expected={})",
                                         machine_id, expected_id));
    return Reply::fixed(kForbidden);
  }
  std::error_code error;
  if (!std::filesystem::exists(file_path, error)) {
    log_line(LogLevel::warn, fmt::format("[Proxy] register-file: file not found: {}", file_path));
    return Reply::fixed(kNotFound);
  }
  if (!is_allowed_audio_extension(file_path)) return Reply::fixed(kForbidden);

  // The machine id is no secret, so the path itself is vetted: after resolving links and
  // "..", it must still be an audio file and lie inside a configured library source.
  const std::filesystem::path resolved = std::filesystem::canonical(file_path, error);
  if (error || !std::filesystem::is_regular_file(resolved, error) || !is_allowed_audio_extension(resolved.string()) ||
      !context.providers.is_inside_library(resolved)) {
    log_line(LogLevel::warn, fmt::format("[Proxy] register-file rejected: outside the library sources: {}", file_path));
    return Reply::fixed(kForbidden);
  }

  const std::string session_id = random::uuid_v4_text();
  {
    auto sessions = lock_proxy_sessions(*context.sessions);
    (*sessions)[session_id] =
        proxy_session::ProxySession::local_file(resolved.string(), proxy_session::StreamConsumer::Browser);
  }
  const auto tunnel_url = current_tunnel_url();
  if (!tunnel_url) return Reply::fixed(kServiceUnavailable);

  const std::string base = fmt::format("{}/stream/{}", normalize_tunnel_base(*tunnel_url), session_id);
  const std::string url = sign_url(base, session_id, *context.clock);
  const auto now_millis = std::max<std::int64_t>(time::unix_millis(context.clock->now_system()), 0);
  Reply reply = json_head_and_body("HTTP/1.1 200 OK", {{"expiresAt", now_millis + 28'800'000}, {"url", url}});

  std::string content_type;
  {
    auto sessions = lock_proxy_sessions(*context.sessions);
    const auto found = sessions->find(session_id);
    if (found != sessions->end() && found->second.content_type) content_type = *found->second.content_type;
  }
  if (content_type.empty()) content_type = proxy_session::content_type_for_audio_path(resolved.string());
  std::string file_name = resolved.filename().string();
#ifndef __clang__
#pragma GCC diagnostic push
// GCC 12 sees an overlapping or oversized copy in the inlined std::string assignment of a literal.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  if (file_name.empty()) file_name = "?";
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  reply.on_finished = [file_name, content_type](std::uint64_t) {
    log_line(LogLevel::info, fmt::format("[Proxy] register-file: registered session for {} content_type={}",
                                         file_name, content_type));
  };
  return reply;
}

std::optional<std::string> extract_origin_header(std::string_view request_text) {
  return first_line_value(request_text, [](std::string_view line) -> std::optional<std::string> {
    if (line.size() < 7 || !ascii::istarts_with(line, "origin:")) return std::nullopt;
    const std::string_view value = ascii::trim(line.substr(7));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  });
}

std::optional<std::string> extract_bearer_token(std::string_view request_text) {
  return first_line_value(request_text, [](std::string_view line) -> std::optional<std::string> {
    if (line.size() < 14 || !ascii::istarts_with(line, "authorization:")) return std::nullopt;
    const std::string_view value = ascii::trim(line.substr(14));
    if (value.size() < 7 || !ascii::istarts_with(value, "bearer ")) return std::nullopt;
    const std::string_view token = ascii::trim(value.substr(7));
    if (token.empty()) return std::nullopt;
    return std::string(token);
  });
}

}  // namespace corvane::proxy
