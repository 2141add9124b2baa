// The backend's fleet diagnostics routes (upload, poll) and the devices' field reports.

#include "common/hash.hpp"
#include "cloud.hpp"

namespace corvane::fake_cloud {
namespace {

// The token of "Authorization: Bearer <token>", empty without one.
std::string bearer_token(const Request& request) {
  const auto value = request.header("authorization");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

void note_bearer(const Request& request, nlohmann::ordered_json& event) {
  if (const auto token = bearer_token(request); !token.empty()) event["token_fp"] = hash::token_fingerprint(token);
}

}  // namespace

Reply Cloud::answer_upload(const Request& request, nlohmann::ordered_json& event) {
  if (request.method != "POST") return json_reply(405, {{"error", "method not allowed"}});
  if (request.header("x-fleet-key") != config_.fleet_key) return json_reply(401, {{"error", "invalid fleet key"}});
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object()) return json_reply(400, {{"error", "body is not a JSON object"}});
  event["trigger"] = body.value("trigger", nlohmann::ordered_json());
  {
    const std::lock_guard lock(mutex_);
    if (pending_request_ && body.contains("request_id") && body["request_id"] == (*pending_request_)["request_id"]) {
      pending_request_.reset();
    }
  }
  log_.write("upload", {{"content_type", request.header("content-type")}, {"body", std::move(body)}});
  return json_reply(200, {{"ok", true}});
}

Reply Cloud::answer_poll(const Request& request, nlohmann::ordered_json& event) {
  note_bearer(request, event);
  if (request.method != "GET") return json_reply(405, {{"error", "method not allowed"}});
  if (request.header("x-fleet-key") != config_.fleet_key) return json_reply(401, {{"error", "invalid fleet key"}});
  if (!families_.is_live_access_token(bearer_token(request))) return json_reply(401, {{"error", "invalid token"}});
  const std::lock_guard lock(mutex_);
  return json_reply(200, {{"pending_request", pending_request_ ? *pending_request_ : nlohmann::ordered_json()}});
}

Reply Cloud::answer_field_report(const Request& request, nlohmann::ordered_json& event) {
  note_bearer(request, event);
  if (request.method != "POST") return json_reply(405, {{"error", "method not allowed"}});
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object()) return json_reply(400, {{"error", "body is not a JSON object"}});
  log_.write("field_report", {{"authorized", families_.is_live_access_token(bearer_token(request))},
                              {"token_fp", event["token_fp"]},
                              {"body", std::move(body)}});
  return json_reply(200, {{"ok", true}});
}

}  // namespace corvane::fake_cloud
