#pragma once
// The first line of every fleet snapshot: one JSON object that sums up the installation at the
// moment of the snapshot, and the facts it is built from.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "service_control/update_integrity.hpp"

namespace corvane::auth {
struct AuthProcessState;
}

namespace corvane::proxy {
class BoundPort;
class LanAddress;
}

namespace corvane::fleet_diagnostics {

struct SnapshotMeta {
  std::string platform;        // "linux"
  std::string arch;            // uname's machine
  std::string primary_lan_ip;  // empty when none is known
  std::string machine_id;      // not hashed
  std::uint16_t proxy_port = 0;  // 0 while the stream proxy is not listening
};
// The primary LAN address as `lan_address` sees it, and the proxy's `bound_port`.
SnapshotMeta snapshot_meta(proxy::LanAddress& lan_address, const proxy::BoundPort& bound_port);

// Which program reports: the service reports its own version as every version.
enum class ReportingProgram { desktop_app, background_service };

struct VersionFields {
  std::string connector_version;
  std::string service_version;
  bool versions_match = true;
  std::uint8_t heal_rung_used = 0;
  std::string heal_outcome = "healed";  // or "banner"
};
// What only the reporting program knows, read at every snapshot: the application's last update
// check and its web view's reloads of this run (the service has neither: all empty).
struct ProgramFacts {
  update_integrity::HealReport heal;
  std::map<std::string, std::uint32_t> webview_reload_cause_counts;
  std::uint32_t webview_reload_session_total = 0;
};
using ProgramFactsSource = std::function<ProgramFacts()>;
inline ProgramFacts facts_of(const ProgramFactsSource& source) { return source ? source() : ProgramFacts{}; }

// The desktop application asks the running service for its version over `client` (the installed
// copy's when it does not answer): this can block for a socket exchange. `heal` is the
// application's last update check; the service has none.
VersionFields snapshot_version_fields(ReportingProgram program, const update_integrity::HealReport& heal,
                                      const ipc::ServiceClient& client);

// {"cat":"meta","data":{...},"level":"info","msg":"fleet snapshot","ts":...} on one line; an
// empty text when it cannot be written. The last scan's counters are there once one was recorded;
// the exclusive-output failures, the sign-in's health and the program's web view reloads are read
// at the call.
std::string meta_line(auth::AuthProcessState& sign_in, const SnapshotMeta& meta, const VersionFields& versions,
                      const scan_fleet_metrics::ScanFleetMetrics& last_scan, const ProgramFacts& facts = {});

// The versions, and the platform, architecture, LAN address and proxy port of this machine:
// fields the meta line and the upload body both carry.
void add_version_and_host_fields(nlohmann::json& data, const SnapshotMeta& meta, const VersionFields& versions);

}  // namespace corvane::fleet_diagnostics

namespace corvane::fleet_auth_rider {

// Adds "refresh_token_len_bucket", the shape of the stored refresh token (never the token),
// when a sign-in is stored.
void merge_fleet_auth_snapshot_fields(auth::AuthProcessState& sign_in, nlohmann::json& data);

}  // namespace corvane::fleet_auth_rider
