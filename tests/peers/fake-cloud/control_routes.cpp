// The test's control routes, served only on the plain-HTTP control listener:
//
//   /_control/family?user=ID&email=E[&life=SECONDS]   a new token family; answers its first
//                                                      {"refresh_token"}
//   /_control/fault?kind=K[&route=R]                   queues K for the next request to R
//                                                      (token, upload, poll, field-report;
//                                                      token when absent; also tunnel-register,
//                                                      peer-register, peer-heartbeat and
//                                                      peer-unregister, which take "401" too)
//   /_control/pending?request_id=R&user_id=U           polls answer this admin request until
//                                                      an upload names its request_id
//   /_control/primary?handshake=reset|complete         the primary API's TLS handshakes
//   /_control/release?fault=K                          the release host's fault, "none" to
//                                                      clear (release_routes.cpp)

#include "cloud.hpp"
#include "relay.hpp"

namespace corvane::fake_cloud {

Reply Cloud::control(const Request& request) {
  const auto path = request.path();
  if (path == "/_control/family") {
    const auto user = request.query("user");
    if (user.empty()) return json_reply(400, {{"error", "user is required"}});
    std::optional<std::chrono::seconds> life;
    if (request.has_query("life")) life = std::chrono::seconds(std::stoll(request.query("life")));
    return json_reply(200, {{"refresh_token", families_.create_family(user, request.query("email"), life)}});
  }
  if (path == "/_control/fault") {
    const auto kind = request.query("kind");
    const auto route = request.has_query("route") ? request.query("route") : std::string("token");
    const bool known_route = route == "token" || route == "upload" || route == "poll" || route == "field-report" ||
                             is_machine_record_route(route);
    const bool known_kind = common_fault_reply(kind).has_value() || (route == "token" && is_token_fault(kind)) ||
                            (is_machine_record_route(route) && kind == "401");
    if (!known_route || !known_kind) return json_reply(400, {{"error", "unknown fault " + kind + " for " + route}});
    const std::lock_guard lock(mutex_);
    faults_[route].push_back(kind);
    return json_reply(200, {{"route", route}, {"kind", kind}, {"queued", faults_[route].size()}});
  }
  if (path == "/_control/pending") {
    nlohmann::ordered_json pending{{"request_id", request.query("request_id")}, {"user_id", request.query("user_id")}};
    const std::lock_guard lock(mutex_);
    pending_request_ = pending;
    return json_reply(200, {{"pending_request", std::move(pending)}});
  }
  if (path == "/_control/primary") {
    const auto handshake = request.query("handshake");
    if (handshake != "reset" && handshake != "complete") return json_reply(400, {{"error", "handshake: reset or complete"}});
    reset_primary_handshakes_ = handshake == "reset";
    return json_reply(200, {{"handshake", handshake}});
  }
  if (path == "/_control/release") {
    const auto kind = request.query("fault");
    if (!is_release_fault(kind)) return json_reply(400, {{"error", "unknown release fault " + kind}});
    set_release_fault(kind);
    return json_reply(200, {{"fault", kind}});
  }
  if (path == "/_control/latest-tag") return control_latest_tag(request);
  if (path.starts_with("/_control/relay")) return relay().control(request);
  return json_reply(404, {{"error", "not found"}});
}

}  // namespace corvane::fake_cloud
