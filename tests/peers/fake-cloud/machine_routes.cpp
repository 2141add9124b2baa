// The backend's records of a machine: tunnel registration, peer registration and heartbeat,
// and the unregister at the service's shutdown. Each request is logged as a "machine_record"
// event with its route, method, body, whether it carried a live access token and that token's
// fingerprint.

#include "common/hash.hpp"
#include "cloud.hpp"

namespace corvane::fake_cloud {

bool is_machine_record_route(const std::string& route) {
  return route == "tunnel-register" || route == "peer-register" || route == "peer-heartbeat" ||
         route == "peer-unregister";
}

namespace {

std::string bearer_of(const Request& request) {
  const auto authorization = request.header("authorization");
  return authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
}

}  // namespace

void note_bearer_fingerprint(const Request& request, nlohmann::ordered_json& event) {
  const std::string token = bearer_of(request);
  if (!token.empty()) event["token_fp"] = hash::token_fingerprint(token);
}

Reply Cloud::answer_machine_record(const Request& request, const std::string& route, nlohmann::ordered_json& event) {
  const std::string expected_method = route == "peer-unregister" ? "DELETE" : "POST";
  if (request.method != expected_method) return json_reply(405, {{"error", "method not allowed"}});
  const std::string token = bearer_of(request);
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object()) return json_reply(400, {{"error", "body is not a JSON object"}});
  log_.write("machine_record", {{"route", route},
                                {"method", request.method},
                                {"content_type", request.header("content-type")},
                                {"has_auth", !token.empty()},
                                {"authorized", families_.is_live_access_token(token)},
                                {"token_fp", event["token_fp"]},
                                {"body", std::move(body)}});
  return json_reply(200, {{"ok", true}});
}

}  // namespace corvane::fake_cloud
