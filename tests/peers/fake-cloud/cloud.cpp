#include "cloud.hpp"

#include "relay.hpp"

namespace corvane::fake_cloud {

Cloud::Cloud(CloudConfig config, peers::EventLog& log)
    : config_(std::move(config)),
      log_(log),
      families_(config_.signing_key, config_.token_life),
      reset_primary_handshakes_(config_.reset_primary_handshakes) {}

std::string Cloud::route_of(const Request& request) {
  const auto path = request.path();
  if (path == "/auth/v1/token") return "token";
  if (path == "/api/fleet/diagnostics/upload") return "upload";
  if (path == "/api/fleet/diagnostics/poll") return "poll";
  if (path == "/api/devices/field-report") return "field-report";
  if (path == "/api/devices/match") return "match";
  if (path == "/api/library/scan/reconcile") return "reconcile";
  if (path == "/api/config/connector-latest-tag") return "latest-tag";
  if (path == "/api/library/tunnel") return "tunnel-register";
  if (path == "/api/peers/register") return "peer-register";
  if (path == "/api/peers/heartbeat") return "peer-heartbeat";
  if (path == "/api/peers/unregister") return "peer-unregister";
  return {};
}

std::optional<std::string> Cloud::take_fault(const std::string& route) {
  const std::lock_guard lock(mutex_);
  auto& queued = faults_[route];
  if (queued.empty()) return std::nullopt;
  auto fault = queued.front();
  queued.pop_front();
  return fault;
}

Reply Cloud::answer(const Request& request) {
  const auto route = route_of(request);
  const auto fault = route.empty() ? std::nullopt : take_fault(route);
  nlohmann::ordered_json event{{"listener", request.listener}, {"peer", request.peer},
                               {"method", request.method},     {"path", request.path()},
                               {"token_fp", nullptr},          {"fault", fault ? nlohmann::ordered_json(*fault) : nlohmann::ordered_json()}};
  // A faulted machine record still shows which token it was sent with.
  if (is_machine_record_route(route)) note_bearer_fingerprint(request, event);
  Reply reply;
  const auto common = fault ? common_fault_reply(*fault) : std::nullopt;
  if (request.listener == "release") {
    const auto release_fault = this->release_fault();
    if (release_fault != "none") event["fault"] = release_fault;
    if (request.path() == "/current") {
      reply = answer_manifest(request.query("channel"), release_fault);
    } else {
      reply = request.path() == "/ui-pin" ? answer_pin(release_fault) : answer_release_file(request.path(), release_fault);
    }
  } else if (route == "token") {
    reply = answer_token(request, fault, event);
  } else if (common) {
    reply = *common;
  } else if (route == "upload") {
    reply = answer_upload(request, event);
  } else if (route == "poll") {
    reply = answer_poll(request, event);
  } else if (route == "field-report") {
    reply = answer_field_report(request, event);
  } else if (route == "match") {
    reply = answer_device_match(request);
  } else if (route == "reconcile") {
    reply = answer_reconcile(request);
  } else if (route == "latest-tag") {
    reply = answer_latest_tag(request, event);
  } else if (request.path() == "/api/transport/relay") {
    reply = relay().forward(request);
  } else if (is_machine_record_route(route)) {
    reply = fault == "401" ? json_reply(401, {{"error", "invalid token"}}) : answer_machine_record(request, route, event);
  } else {
    reply = json_reply(404, {{"error", "not found"}});
  }
  if (reply.kind == Reply::Kind::stall) event["outcome"] = "stall";
  else if (reply.kind == Reply::Kind::silence) event["outcome"] = "silence";
  else if (reply.kind == Reply::Kind::endless) event["outcome"] = "endless";
  else event["outcome"] = reply.status;
  log_.write("request", std::move(event));
  return reply;
}

void Cloud::note_handshake_reset(const std::string& listener, const std::string& peer) {
  log_.write("request", {{"listener", listener}, {"peer", peer}, {"outcome", "handshake_reset"}});
}

void Cloud::note_request_reset(const Request& request) {
  log_.write("request", {{"listener", request.listener},
                         {"peer", request.peer},
                         {"method", request.method},
                         {"path", request.path()},
                         {"outcome", "reset"}});
}

std::optional<Reply> common_fault_reply(const std::string& kind) {
  if (kind == "500") return json_reply(500, {{"code", 500}, {"msg", "Internal server error"}});
  if (kind == "stall") return Reply{Reply::Kind::stall, 0, "", ""};
  if (kind == "silence") return Reply{Reply::Kind::silence, 0, "", ""};
  if (kind == "not_json") return Reply{Reply::Kind::answer, 200, "text/html", "<html><body>maintenance</body></html>"};
  return std::nullopt;
}

Reply json_reply(int status, const nlohmann::ordered_json& body) {
  return Reply{Reply::Kind::answer, status, "application/json", body.dump()};
}

}  // namespace corvane::fake_cloud
