#pragma once
// What the fake cloud answers, whatever listener a request came through: the auth service's
// token endpoint (auth_routes.cpp), the backend's fleet and field-report routes
// (fleet_routes.cpp), its device-guidance and reconcile routes (device_routes.cpp), and the
// test's control routes (control_routes.cpp).
//
// Every request to the cloud's routes is logged as one "request" event: listener, peer,
// method, path, "token_fp" (the fingerprint of the refresh token or Bearer token presented,
// null without one), "fault" (the scripted fault it took, or null), "outcome" (the status, or
// "stall" / "silence"), and for the token endpoint "result" and "issued_fp" (with
// "spent_unix_us" for a rotation).

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange.hpp"
#include "shared/event_log.hpp"
#include "token_families.hpp"

namespace corvane::fake_cloud {

struct CloudConfig {
  std::string apikey;     // the token endpoint's "apikey" header must equal it
  std::string fleet_key;  // the fleet routes' "X-Fleet-Key" header must equal it
  std::chrono::seconds token_life{3600};
  std::string signing_key = "fake-cloud-jwt-secret";
  // Device guidance: the answer mode for every device, and per device name.
  std::string device_mode = "unknown";
  std::map<std::string, std::string> device_mode_for;
  // Reconcile: the Bearer token it wants and how it answers.
  std::string reconcile_token;
  std::string reconcile_mode = "ok";
  bool reset_primary_handshakes = false;
  // The release host (release_routes.cpp): the published tree, the origin its pin names as
  // source, and the seed of the key that signs the pin.
  std::filesystem::path release_tree;
  std::string release_origin;
  std::string pin_private_key;
};

class Cloud {
 public:
  Cloud(CloudConfig config, peers::EventLog& log);

  Reply answer(const Request& request);
  Reply control(const Request& request);

  // The fault every release request takes until another is set ("none": no fault).
  void set_release_fault(std::string kind);
  std::string release_fault();

  // Whether the primary API listener ends each TLS handshake with a reset after the
  // ClientHello; settable at run time through the control routes.
  void set_release_origin(std::string origin) { config_.release_origin = std::move(origin); }

  bool is_live_access_token(const std::string& token) const { return families_.is_live_access_token(token); }
  bool resets_primary_handshakes() const { return reset_primary_handshakes_.load(); }
  void note_handshake_reset(const std::string& listener, const std::string& peer);
  // A plain HTTP request that was read and then reset, unanswered: outcome "reset".
  void note_request_reset(const Request& request);

 private:
  Reply answer_token(const Request& request, const std::optional<std::string>& fault, nlohmann::ordered_json& event);
  Reply answer_upload(const Request& request, nlohmann::ordered_json& event);
  Reply answer_poll(const Request& request, nlohmann::ordered_json& event);
  Reply answer_field_report(const Request& request, nlohmann::ordered_json& event);
  Reply answer_device_match(const Request& request);
  Reply answer_reconcile(const Request& request);
  Reply answer_pin(const std::string& fault);
  Reply answer_manifest(const std::string& channel, const std::string& fault);
  Reply answer_release_file(const std::string& path, const std::string& fault);
  std::optional<nlohmann::ordered_json> published_pin() const;
  Reply answer_latest_tag(const Request& request, nlohmann::ordered_json& event);
  Reply control_latest_tag(const Request& request);
  Reply answer_machine_record(const Request& request, const std::string& route, nlohmann::ordered_json& event);

  // The route name faults are queued under, empty for a path the cloud does not serve.
  static std::string route_of(const Request& request);
  std::optional<std::string> take_fault(const std::string& route);

  CloudConfig config_;  // release_origin is filled in once the release listener is bound
  peers::EventLog& log_;
  TokenFamilies families_;
  std::atomic<bool> reset_primary_handshakes_;

  std::mutex mutex_;  // guards faults_ and pending_request_
  std::map<std::string, std::deque<std::string>> faults_;
  std::optional<nlohmann::ordered_json> pending_request_;
  std::string release_fault_ = "none";
  Reply latest_tag_{Reply::Kind::answer, 200, "application/json", R"({"tag":"0.0.1"})"};  // guarded by mutex_
};

// The kinds /_control/release takes (release_routes.cpp).
bool is_release_fault(const std::string& kind);

// A fault's reply when it is not particular to the route: "500", "stall", "silence",
// "not_json"; nothing for any other kind.
std::optional<Reply> common_fault_reply(const std::string& kind);
// Kinds that only the token endpoint takes: "invalid_grant", "refresh_token_not_found",
// "corrupt_refresh_token", "no_refresh_token".
bool is_token_fault(const std::string& kind);
// The machine-record routes (tunnel and peer registration, peer heartbeat, unregister), which
// also take the fault "401".
bool is_machine_record_route(const std::string& route);
// Sets the event's "token_fp" to the fingerprint of the request's Bearer token, if it has one.
void note_bearer_fingerprint(const Request& request, nlohmann::ordered_json& event);
Reply json_reply(int status, const nlohmann::ordered_json& body);

}  // namespace corvane::fake_cloud
