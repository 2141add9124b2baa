#include "proxy/guarded_routes.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/backend_origin.hpp"
#include "proxy/control_routes.hpp"

namespace corvane::proxy {
namespace {

// A JSON reply carrying the transport CORS origin instead of "*".
Reply guarded_json_reply(std::uint16_t status, std::string_view reason, std::string_view cors_origin,
                         const nlohmann::json& value) {
  Reply reply;
  reply.body = value.dump();
  reply.head = fmt::format(
      "HTTP/1.1 {} {}\r\nAccess-Control-Allow-Origin: {}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      status, reason, cors_origin, reply.body.size());
  return reply;
}

Reply value_or_error_reply(std::string_view cors_origin, const Result<nlohmann::json>& outcome) {
  if (!outcome) return guarded_json_reply(500, "Internal Server Error", cors_origin, {{"error", outcome.error().message}});
  return guarded_json_reply(200, "OK", cors_origin, *outcome);
}

std::string request_cors_origin(const ProxyContext& context, const Request& request) {
  const auto origin = extract_origin_header(request.text);
  return transport_cors_origin(context, origin ? std::optional<std::string_view>(*origin) : std::nullopt);
}

// "+12" or "12": a decimal 64-bit signed integer above 0.
std::optional<std::int64_t> positive_skip_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::string transport_cors_origin(const ProxyContext& context, std::optional<std::string_view> request_origin) {
  if (context.providers.allowed_cors_origin && request_origin) {
    if (auto allowed = context.providers.allowed_cors_origin(request_origin)) return std::move(*allowed);
  }
  return backend_origin::web_origin();
}

std::optional<Reply> refuse_unless_session_caller(const ProxyContext& context, const Request& request,
                                                  const Peer& peer, std::string_view cors_origin) {
  if (!peer.is_loopback()) return guarded_json_reply(403, "Forbidden", cors_origin, {{"error", "loopback only"}});
  const auto token = extract_bearer_token(request.text);
  if (!token) {
    return guarded_json_reply(401, "Unauthorized", cors_origin, {{"error", "missing bearer token"}, {"ok", false}});
  }
  if (!context.providers.session_token_valid || !context.providers.session_token_valid(*token)) {
    return guarded_json_reply(401, "Unauthorized", cors_origin, {{"error", "invalid bearer token"}, {"ok", false}});
  }
  return std::nullopt;
}

Reply handle_transport_invoke(const ProxyContext& context, const Request& request, const Peer& peer) {
  const std::string cors_origin = request_cors_origin(context, request);
  if (auto refused = refuse_unless_session_caller(context, request, peer, cors_origin)) return std::move(*refused);
  const std::string bad_request =
      fmt::format("HTTP/1.1 400 Bad Request\r\nAccess-Control-Allow-Origin: {}\r\nContent-Length: 0\r\nConnection: "
                  "close\r\n\r\n",
                  cors_origin);
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Reply::fixed(bad_request);
  const auto command = body.find("command");
  if (command == body.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return Reply::fixed(bad_request);
  }
  const auto args = body.find("args");
  // The command waits on its renderer: off the connection's I/O thread.
  return Reply::later([invoke = context.providers.invoke_transport, name = command->get<std::string>(),
                       arguments = args == body.end() ? nlohmann::json::object() : *args, cors_origin] {
    auto [status, envelope] = invoke(name, arguments);
    Reply reply;
    reply.body = std::move(envelope);
    reply.head = fmt::format(
        "HTTP/1.1 {} {}\r\nAccess-Control-Allow-Origin: {}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        status, status == 200 ? "OK" : "Internal Server Error", cors_origin, reply.body.size());
    return reply;
  });
}

Reply handle_transport_invoke_options(const ProxyContext& context, const Request& request) {
  return Reply::fixed(fmt::format(
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: POST, "
      "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n",
      request_cors_origin(context, request)));
}

Reply handle_scan_skip_retry(const ProxyContext& context, const Request& request, const Peer& peer) {
  const std::string cors_origin = request_cors_origin(context, request);
  if (auto refused = refuse_unless_session_caller(context, request, peer, cors_origin)) return std::move(*refused);
  const auto params = parse_query_params(request.query);
  auto found = params.find("skip_id");
  if (found == params.end()) found = params.find("id");
  const auto skip_id = found == params.end() ? std::nullopt : positive_skip_id(found->second);
  if (!skip_id) return guarded_json_reply(400, "Bad Request", cors_origin, {{"error", "skip_id required"}});
  if (!context.providers.retry_scan_skip) return value_or_error_reply(cors_origin, fail("library not available"));
  return value_or_error_reply(cors_origin, context.providers.retry_scan_skip(*skip_id));
}

Reply handle_scan_skip_retry_all(const ProxyContext& context, const Request& request, const Peer& peer) {
  const std::string cors_origin = request_cors_origin(context, request);
  if (auto refused = refuse_unless_session_caller(context, request, peer, cors_origin)) return std::move(*refused);
  if (!context.providers.retry_all_scan_skips) return value_or_error_reply(cors_origin, fail("library not available"));
  return value_or_error_reply(cors_origin, context.providers.retry_all_scan_skips());
}

Reply handle_evict_enrichment_covers(const ProxyContext& context, const Request& request, const Peer& peer) {
  const std::string cors_origin = request_cors_origin(context, request);
  if (auto refused = refuse_unless_session_caller(context, request, peer, cors_origin)) return std::move(*refused);
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const auto flag = body.is_object() ? body.find("dry_run") : body.end();
  const bool dry_run = body.is_object() && flag != body.end() && flag->is_boolean() && flag->get<bool>();
  if (!context.providers.evict_enrichment_covers) {
    return guarded_json_reply(500, "Internal Server Error", cors_origin,
                              {{"error", "library not available"}, {"success", false}});
  }
  auto evicted = context.providers.evict_enrichment_covers(dry_run);
  if (!evicted) {
    return guarded_json_reply(500, "Internal Server Error", cors_origin,
                              {{"error", evicted.error().message}, {"success", false}});
  }
  return guarded_json_reply(200, "OK", cors_origin, *evicted);
}

}  // namespace corvane::proxy
