// The hosted auth service's refresh grant, with its replies shaped as that service words them.

#include "common/hash.hpp"
#include "cloud.hpp"

namespace corvane::fake_cloud {
namespace {

Reply refresh_refusal(const char* error_code, const char* message) {
  return json_reply(400, {{"code", 400}, {"error_code", error_code}, {"msg", message}});
}

Reply grant_reply(const Grant& grant) {
  nlohmann::ordered_json body{{"access_token", grant.access_token},
                              {"token_type", "bearer"},
                              {"expires_in", grant.expires_in},
                              {"expires_at", grant.expires_at}};
  if (!grant.refresh_token.empty()) body["refresh_token"] = grant.refresh_token;
  body["user"] = {{"id", grant.user_id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", grant.email}};
  return json_reply(200, body);
}

const std::map<std::string, Rotation>& rotation_faults() {
  static const std::map<std::string, Rotation> faults = {{"corrupt_refresh_token", Rotation::corrupt},
                                                         {"control_bytes_refresh_token", Rotation::control_bytes},
                                                         {"no_refresh_token", Rotation::keep_unrotated},
                                                         {"non_jwt_access_token", Rotation::rotate},
                                                         {"rotate_then_stall", Rotation::rotate}};
  return faults;
}

// Microseconds of CLOCK_REALTIME: the moment a token is spent, finer than the log line's own
// "unix_ms", for tests that time the client's rewrite of its sign-in against it.
std::int64_t unix_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool is_token_fault(const std::string& kind) {
  return kind == "invalid_grant" || kind == "refresh_token_not_found" || rotation_faults().contains(kind);
}

Reply Cloud::answer_token(const Request& request, const std::optional<std::string>& fault,
                          nlohmann::ordered_json& event) {
  event["result"] = nullptr;
  event["issued_fp"] = nullptr;
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  const bool has_token = body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string();
  const std::string token = has_token ? body["refresh_token"].get<std::string>() : std::string();
  if (has_token) event["token_fp"] = hash::token_fingerprint(token);

  // Faults that answer instead of the grant leave the presented token unspent.
  if (fault && !rotation_faults().contains(*fault)) {
    event["result"] = "fault";
    if (auto reply = common_fault_reply(*fault)) return *reply;
    if (*fault == "invalid_grant") {
      return json_reply(401, {{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token"}});
    }
    return refresh_refusal("refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  }
  const auto apikey = request.header("apikey");
  if (apikey.empty() || apikey != config_.apikey) {
    event["result"] = "apikey_refused";
    return json_reply(401, {{"message", apikey.empty() ? "No API key found in request" : "Invalid API key"}});
  }
  if (request.method != "POST" || request.query("grant_type") != "refresh_token") {
    event["result"] = "bad_request";
    return refresh_refusal("validation_failed", "unsupported_grant_type");
  }
  if (!has_token) {
    event["result"] = "bad_request";
    return refresh_refusal("validation_failed", "Refresh token is required");
  }
  const auto rotation = fault && rotation_faults().contains(*fault) ? rotation_faults().at(*fault) : Rotation::rotate;
  const auto outcome = families_.refresh(token, rotation);
  if (!outcome.grant && outcome.refusal == Refusal::already_used) {
    event["result"] = "already_used";
    return refresh_refusal("refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  if (!outcome.grant) {
    event["result"] = "not_found";
    return refresh_refusal("refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  }
  if (rotation == Rotation::rotate) {
    event["result"] = "rotated";
    event["issued_fp"] = hash::token_fingerprint(outcome.grant->refresh_token);
    event["spent_unix_us"] = unix_microseconds();
    // The token is spent and its successor issued, but the answer never leaves: what a client
    // killed before it read the answer goes through.
    if (fault && *fault == "rotate_then_stall") return Reply{Reply::Kind::stall, 0, "", ""};
  } else {
    event["result"] = rotation == Rotation::keep_unrotated ? "unrotated" : "corrupt";
  }
  Grant grant = *outcome.grant;
  // Three dot-separated pieces that decode to nothing: no JWT.
  if (fault && *fault == "non_jwt_access_token") grant.access_token = "x.y.z";
  return grant_reply(grant);
}

}  // namespace corvane::fake_cloud
