#include "transport_scheme.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "platform/shell.hpp"
#include "remote/local_transport_http.hpp"
#include "remote/transport_beacons.hpp"
#include "shell_config.hpp"

namespace corvane::app::transport_scheme {
namespace {

constexpr std::string_view kSchemeTarget = "corvane_connector::local_transport_http";
constexpr std::uint8_t kSchemeTier = 2;

using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

SchemeResponse json_response(int status, std::string_view cors_origin, std::string body) {
  return SchemeResponse{status,
                        {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", std::string(cors_origin)}},
                        std::move(body)};
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

void handle_scheme_request(const platform::shell::AppHandle& app, SchemeRequest request,
                           platform::shell::SchemeResponder responder) {
  CORVANE_LOG_INFO(kSchemeTarget, "[LocalTransport] URI scheme request method={} uri={}", ascii_upper(request.method),
                   log_sanitizer::escape_control_bytes(request.uri));
  const auto origin = request_origin(request);
  const std::string cors_origin = cors_origin_for(origin);
  if (auto answered = answer_at_once(request, cors_origin)) return responder.respond(std::move(*answered));
  if (!ui_origin(origin)) {
    CORVANE_LOG_WARN(kSchemeTarget, "[LocalTransport] URI scheme invocation refused: origin {} is not a UI origin",
                     log_sanitizer::escape_control_bytes(origin.value_or("(none)")));
    return responder.respond(refuse_invocation(cors_origin));
  }
  auto runtime = app.state<runtime::Runtime>();
  auto table = app.state<local_transport_http::TransportTable>();
  if (!runtime || !table) return responder.respond(SchemeResponse{500, {}, {}});
  runtime->post_blocking(
      [body = std::move(request.body), cors_origin, responder, table] {
        const InvocationRunner runner{
            [table](std::string_view text) { return local_transport_http::invoke_from_json_body(*table, text); },
            [](std::string_view command) { local_transport_http::emit_transport_path_used(kSchemeTier, command); }};
        responder.respond(answer_invocation(body, cors_origin, runner));
      },
      "transport-scheme");
}

}  // namespace

std::optional<std::string> request_origin(const SchemeRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!ascii::iequals(name, "origin")) continue;
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> ui_origin(const std::optional<std::string>& origin) {
  if (!origin) return std::nullopt;
  const std::string trimmed(ascii::trim(*origin));
  if (trimmed.empty() || !is_exact_allowed_origin(trimmed)) return std::nullopt;
  return trimmed;
}

std::string cors_origin_for(const std::optional<std::string>& origin) {
  if (auto allowed = ui_origin(origin)) return std::move(*allowed);
  return backend_origin::web_origin();
}

std::optional<SchemeResponse> answer_at_once(const SchemeRequest& request, std::string_view cors_origin) {
  const std::string method = ascii_upper(request.method);
  if (method == "GET") {
    const std::string path = request.path.empty() ? "/" : request.path;
    return json_response(200, cors_origin,
                         nlohmann::json{{"ok", true}, {"path", path}, {"scheme", kScheme}}.dump(
                             -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (method == "OPTIONS") {
    SchemeResponse response = json_response(204, cors_origin, {});
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    return response;
  }
  return std::nullopt;
}

SchemeResponse answer_invocation(std::string_view body, std::string_view cors_origin, const InvocationRunner& runner) {
  const std::string text = utf8::to_valid_utf8(body);
  const auto envelope = runner.invoke(text);
  if (envelope.status == 200) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object()) {
      const auto command = parsed.find("command");
      if (command != parsed.end() && command->is_string()) runner.path_used(command->get_ref<const std::string&>());
    }
  }
  return json_response(envelope.status, cors_origin,
                       envelope.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

SchemeResponse refuse_invocation(std::string_view cors_origin) {
  return json_response(403, cors_origin, R"({"error":"origin not allowed","ok":false})");
}

void register_transport_uri_scheme(platform::shell::Builder& builder) {
  CORVANE_LOG_WARN(kSchemeTarget, "[LocalTransport] registering corvane-transport://localhost URI scheme (#514)");
  builder.uri_scheme(std::string(kScheme), handle_scheme_request);
}

}  // namespace corvane::app::transport_scheme
