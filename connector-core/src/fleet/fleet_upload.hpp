#pragma once
// Posting a fleet diagnostics snapshot to the backend, and the records of its poll endpoint.
// Nothing is sent while no fleet key is configured; no token of the user ever enters a body.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/api_host_fallback.hpp"
#include "common/result.hpp"
#include "fleet/fleet_meta_line.hpp"

namespace corvane {
class CancellationToken;
}  // namespace corvane

namespace corvane::fleet_diagnostics {

inline constexpr std::string_view kUploadPath = "/api/fleet/diagnostics/upload";
inline constexpr std::string_view kPollPath = "/api/fleet/diagnostics/poll";
inline constexpr std::string_view kFleetKeyHeader = "X-Fleet-Key";
inline constexpr std::string_view kNoFleetKeyText = "no fleet key configured";

// A support request for this installation's snapshot.
struct PollRequest {
  std::string request_id;
  std::string user_id;
  bool operator==(const PollRequest&) const = default;
};
struct PollResponse {
  std::optional<PollRequest> pending_request;
};
// The poll endpoint's answer; an error for a body that is no valid response (a request without
// one of its two texts, or a key given twice).
Result<PollResponse> parse_poll_response(std::string_view body);

// The meta line, the diagnostic events and the newest text-log highlights, capped at 5 MiB.
// `last_scan` is the program's library's record of its last scan.
std::string build_snapshot_jsonl(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                                 const proxy::BoundPort& bound_port,
                                 scan_fleet_metrics::LastScanFleetMetrics& last_scan, ReportingProgram program,
                                 const ProgramFacts& facts = {});

// The upload body with its keys in ascending order, the fleet role included when known.
nlohmann::json upload_body(const SnapshotMeta& meta, const VersionFields& versions, std::string_view trigger,
                           const std::optional<PollRequest>& request, std::string jsonl);

// Builds a snapshot and posts it. Blocking: run it off the I/O threads. Errors: "no fleet key
// configured" (nothing sent), "empty snapshot", "upload request failed: ...",
// "upload HTTP <status> <reason> — <first 200 characters of the body>". A cancelled
// `cancellation` ends the request at once (the upload loop's stop at exit). Sent through the
// sign-in's alternate API host when the primary fails.
Status upload_snapshot(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                       const proxy::BoundPort& bound_port, scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                       std::string_view trigger, const std::optional<PollRequest>& request, ReportingProgram program,
                       const ProgramFacts& facts = {}, std::shared_ptr<CancellationToken> cancellation = nullptr);

}  // namespace corvane::fleet_diagnostics
