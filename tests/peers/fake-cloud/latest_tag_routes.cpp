// The backend's latest-tag route for the desktop application's update check, and its control:
//
//   /_control/latest-tag?body=B[&status=S]   the next answers of the tag route: status S
//                                            (200 when absent) with the body B as sent
//
// Every answer's request event carries the "machine_id_hash" the caller sent (null without).

#include "cloud.hpp"

namespace corvane::fake_cloud {

Reply Cloud::answer_latest_tag(const Request& request, nlohmann::ordered_json& event) {
  event["machine_id_hash"] =
      request.has_query("machine_id_hash") ? nlohmann::ordered_json(request.query("machine_id_hash")) : nullptr;
  event["accept"] = request.header("accept");
  if (request.method != "GET") return json_reply(405, {{"error", "method not allowed"}});
  const std::lock_guard lock(mutex_);
  return latest_tag_;
}

Reply Cloud::control_latest_tag(const Request& request) {
  int status = 200;
  if (request.has_query("status")) status = std::stoi(request.query("status"));
  const std::lock_guard lock(mutex_);
  latest_tag_ = Reply{Reply::Kind::answer, status, "application/json", request.query("body")};
  return json_reply(200, {{"status", status}, {"body", latest_tag_.body}});
}

}  // namespace corvane::fake_cloud
