#include "fleet/fleet_meta_line.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/auth_health.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_token_shape.hpp"
#include "common/time.hpp"
#include "diagnostics/fleet_machine_hash.hpp"
#include "diagnostics/fleet_role.hpp"
#include "diagnostics/host_platform.hpp"
#include "diagnostics/process_exit.hpp"
#include "local_output/exclusive_fleet_metrics.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "service_control/daemon_manager.hpp"
#include "service_control/update_integrity.hpp"
#include "state/machine_id.hpp"

namespace corvane::fleet_diagnostics {
namespace {

void add_exit_history(nlohmann::json& data) {
  if (const auto last = process_exit::fleet_last_exit_intent()) {
    data["exit_reason_last"] = last->first;
    data["exit_detail_last"] = last->second;
  }
  const auto counts = process_exit::fleet_exit_reason_counts();
  if (!counts.empty()) data["exit_reason_counts"] = counts;
}

void add_webview_reloads(nlohmann::json& data, const ProgramFacts& facts) {
  if (!facts.webview_reload_cause_counts.empty()) data["webview_reload_cause_counts"] = facts.webview_reload_cause_counts;
  data["webview_reload_session_total"] = facts.webview_reload_session_total;
}

void add_exclusive_failures_and_sign_in_health(nlohmann::json& data, auth::AuthProcessState& sign_in) {
  const auto failures = exclusive_fleet_metrics::exclusive_init_failed_debounced_totals();
  if (!failures.empty()) data["exclusive_init_failed_debounced_total"] = failures;
  auth_health::ProgramHealth& health = sign_in.health.health;
  if (const std::uint64_t reauth = auth_health::fleet_reauth_required_count(health); reauth > 0) {
    data["auth_reauth_required_count"] = reauth;
  }
  data["auth_health_status"] = std::string(auth_health::status_label(auth_health::snapshot(health).status));
}

void add_last_scan(nlohmann::json& data, const scan_fleet_metrics::ScanFleetMetrics& scan) {
  if (!scan.recorded) return;
  data["scan_post_scan_gated_unstable"] = scan.scan_post_scan_gated_unstable;
  data["scan_reconciliation_delta"] = scan.scan_reconciliation_delta;
  data["scan_parallel_workers"] = scan.scan_parallel_workers;
  data["scan_set_aside_count"] = scan.scan_set_aside_count;
  data["albums_with_zero_present_tracks"] = scan.albums_with_zero_present_tracks;
}

}  // namespace

SnapshotMeta snapshot_meta(proxy::LanAddress& lan_address, const proxy::BoundPort& bound_port) {
  const auto platform = host_platform::read_host_platform();
  return {platform.os, platform.arch, lan_address.primary(), tunnel::get_machine_id(), bound_port.get()};
}

VersionFields snapshot_version_fields(ReportingProgram program, const update_integrity::HealReport& heal,
                                      const ipc::ServiceClient& client) {
  VersionFields fields;
  fields.connector_version = CORVANE_VERSION;
  if (program == ReportingProgram::background_service) {
    fields.service_version = CORVANE_VERSION;
    return fields;
  }
  const std::string installed = daemon_manager::read_installed_service_version();
  fields.service_version = update_integrity::query_running_service_version_ipc(client).value_or(installed);
  fields.versions_match = fields.service_version != daemon_manager::kNoVersion &&
                          update_integrity::versions_match(fields.connector_version, fields.service_version);
  fields.heal_rung_used = heal.rung_used;
  fields.heal_outcome = heal.banner ? "banner" : "healed";
  return fields;
}

void add_version_and_host_fields(nlohmann::json& data, const SnapshotMeta& meta, const VersionFields& versions) {
  data["connector_version"] = versions.connector_version;
  data["gui_version"] = versions.connector_version;
  data["service_version"] = versions.service_version;
  data["versions_match"] = versions.versions_match;
  data["gui_service_version_mismatch"] = !versions.versions_match;
  data["heal_rung_used"] = versions.heal_rung_used;
  data["heal_outcome"] = versions.heal_outcome;
  data["platform"] = meta.platform;
  data["arch"] = meta.arch;
  data["primary_lan_ip"] = meta.primary_lan_ip;
  data["proxy_port"] = meta.proxy_port;
}

std::string meta_line(auth::AuthProcessState& sign_in, const SnapshotMeta& meta, const VersionFields& versions,
                      const scan_fleet_metrics::ScanFleetMetrics& last_scan, const ProgramFacts& facts) {
  const std::string ts = time::rfc3339_local_millis(std::chrono::system_clock::now());
  nlohmann::json data = nlohmann::json::object();
  add_version_and_host_fields(data, meta, versions);
  data["machine_id_hash"] = hash_machine_id(meta.machine_id);
  fleet_role::merge_fleet_role_into_meta(data);
  add_exit_history(data);
  add_webview_reloads(data, facts);
  add_last_scan(data, last_scan);
  add_exclusive_failures_and_sign_in_health(data, sign_in);
  fleet_auth_rider::merge_fleet_auth_snapshot_fields(sign_in, data);
  nlohmann::json line = nlohmann::json::object();
  line["ts"] = ts;
  line["level"] = "info";
  line["cat"] = "meta";
  line["msg"] = "fleet snapshot";
  line["data"] = std::move(data);
  try {
    return line.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace corvane::fleet_diagnostics

namespace corvane::fleet_auth_rider {

void merge_fleet_auth_snapshot_fields(auth::AuthProcessState& sign_in, nlohmann::json& data) {
  const auto credentials = auth::read_auth_json(sign_in);
  if (!credentials || !data.is_object()) return;
  data["refresh_token_len_bucket"] = auth::auth_token_shape::refresh_token_len_bucket(credentials->refresh_token);
}

}  // namespace corvane::fleet_auth_rider
