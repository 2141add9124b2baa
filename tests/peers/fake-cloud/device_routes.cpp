// The backend's device guidance (GET /api/devices/match) and source reconcile
// (POST /api/library/scan/reconcile) routes.

#include <thread>

#include "cloud.hpp"

namespace corvane::fake_cloud {
namespace {

std::string guidance_for(const std::string& mode) {
  if (mode == "upnp") return R"({"match":"partial","hints":{"suggested_transport":"upnp","proxy_likely":true}})";
  if (mode == "openhome") return R"({"match":"certified","device":{"transport_type":"openhome"}})";
  if (mode == "bluesound") return R"({"match":"certified","device":{"transport_type":"bluesound"}})";
  return R"({"match":"unknown"})";
}

Reply text_reply(int status, std::string text) {
  return Reply{Reply::Kind::answer, status, "text/plain", std::move(text)};
}

}  // namespace

Reply Cloud::answer_device_match(const Request& request) {
  const auto name = request.query("name");
  const auto found = config_.device_mode_for.find(name);
  const auto mode = found == config_.device_mode_for.end() ? config_.device_mode : found->second;
  log_.write("match", {{"manufacturer", request.query("manufacturer")},
                       {"model", request.query("model")},
                       {"name", name},
                       {"mode", mode}});
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(5));
  if (mode == "not-json") return Reply{Reply::Kind::answer, 200, "text/html", "<html><body>maintenance</body></html>"};
  return Reply{Reply::Kind::answer, 200, "application/json", guidance_for(mode)};
}

Reply Cloud::answer_reconcile(const Request& request) {
  if (request.method != "POST") return json_reply(404, {{"error", "not found"}});
  const bool authorized = request.header("authorization") == "Bearer " + config_.reconcile_token;
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  nlohmann::ordered_json event{{"authorized", authorized}, {"mode", config_.reconcile_mode}};
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) event[key] = value;
  } else {
    event["body"] = request.body;
  }
  log_.write("reconcile", std::move(event));
  if (!authorized || config_.reconcile_mode == "unauthorized") return text_reply(401, "invalid token");
  if (config_.reconcile_mode == "error") return text_reply(500, "reconcile failed");
  if (config_.reconcile_mode == "silent") return Reply{Reply::Kind::stall, 0, "", ""};
  if (!body.is_object() || !body["scanned_file_paths"].is_array()) {
    return json_reply(400, {{"error", "scanned_file_paths missing"}});
  }
  return json_reply(200, {{"outcome", "reconciled"},
                          {"source_id", body.value("source_id", "")},
                          {"received", body["scanned_file_paths"].size()}});
}

}  // namespace corvane::fake_cloud
