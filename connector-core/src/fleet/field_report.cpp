#include "fleet/field_report.hpp"

#include <chrono>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "diagnostics/fleet_machine_hash.hpp"
#include "diagnostics/host_platform.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "model/renderer_profile.hpp"
#include "state/app_state_lock.hpp"
#include "state/auth_token.hpp"
#include "state/machine_id.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::field_report {
namespace {

constexpr std::string_view kFieldReportTarget = "corvane_connector_core::field_report";
constexpr auto kPostTimeout = std::chrono::seconds(5);

std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string discovery_method_of(const corvane::renderer::Renderer& renderer) {
  const auto profile = corvane::renderer::device_profile_of(renderer);
  if (profile.has(device_profile::DeviceFlag::found_by_sood)) return "sood";
  if (profile.has(device_profile::DeviceFlag::found_by_bluos_http)) return "bluesound_http";
  return "ssdp";
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Claims the renderer for this run; false when it was reported already or the set is poisoned.
bool claim_renderer(const ReportedDevices& reported, const std::string& renderer_id) {
  if (!reported) return false;
  auto devices = reported->lock();
  if (devices.was_poisoned()) return false;
  return devices->insert(renderer_id).second;
}

}  // namespace

ReportedDevices new_reported_devices() { return std::make_shared<PoisonMutex<std::unordered_set<std::string>>>(); }

FieldReport build_report(const renderer::Renderer& renderer, bool success, std::optional<std::string> failure_reason,
                         std::uint64_t duration_ms, std::uint32_t completions,
                         const gapless_coverage::CoverageCounts& coverage) {
  FieldReport report;
  report.renderer_name = renderer.name;
  report.renderer_manufacturer = unless_empty(renderer.manufacturer);
  report.renderer_model = unless_empty(renderer.model);
  report.renderer_udn = renderer.id;
  report.transport_type = renderer.transport_type;
  report.discovery_method = discovery_method_of(renderer);
  report.playback_succeeded = success;
  report.failure_reason = std::move(failure_reason);
  report.connector_version = CORVANE_VERSION;
  report.platform = host_platform::read_host_platform().os;
  report.machine_id_hash = fleet_diagnostics::hash_machine_id(tunnel::get_machine_id());
  report.playback_duration_ms = duration_ms;
  report.consecutive_track_completions = completions;
  report.has_listening_evidence = completions > 2 || duration_ms > 599'999;
  report.gapless_coverage = coverage;
  return report;
}

std::string field_report_json(const FieldReport& report) {
  const auto& coverage = report.gapless_coverage;
  nlohmann::ordered_json counters = gapless_coverage::to_json(coverage);
  // The raw copy goes out with its keys sorted.
  nlohmann::json raw_renderer = nlohmann::json::object();
  raw_renderer["gapless_coverage"] = nlohmann::json(counters);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["renderer_name"] = report.renderer_name;
  body["renderer_manufacturer"] = optional_text(report.renderer_manufacturer);
  body["renderer_model"] = optional_text(report.renderer_model);
  body["renderer_udn"] = optional_text(report.renderer_udn);
  body["transport_type"] = optional_text(report.transport_type);
  body["discovery_method"] = optional_text(report.discovery_method);
  body["playback_attempted"] = report.playback_attempted;
  body["playback_succeeded"] = report.playback_succeeded;
  body["failure_reason"] = optional_text(report.failure_reason);
  body["connector_version"] = report.connector_version;
  body["platform"] = report.platform;
  body["machine_id_hash"] = report.machine_id_hash;
  body["playback_duration_ms"] = report.playback_duration_ms;
  body["consecutive_track_completions"] = report.consecutive_track_completions;
  body["has_listening_evidence"] = report.has_listening_evidence;
  body["gapless_coverage"] = std::move(counters);
  body["raw_renderer"] = nlohmann::ordered_json::parse(raw_renderer.dump());
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void post_field_report(const FieldReport& report, const std::optional<std::string>& token,
                       std::shared_ptr<CancellationToken> cancellation) {
  HttpRequest post;
  post.method = HttpMethod::post;
  post.url = backend_origin::api_origin() + std::string(kFieldReportPath);
  post.headers = {{"Content-Type", "application/json"}};
  if (token) post.headers.push_back({"Authorization", "Bearer " + *token});
  post.body = field_report_json(report);
  post.total_timeout = kPostTimeout;
  post.cancellation = std::move(cancellation);
  const auto response = HttpClient().send(std::move(post));
  if (response) {
    CORVANE_LOG_DEBUG(kFieldReportTarget, "[field_report] sent for '{}': {} duration_ms={} completions={}",
                      report.renderer_name, response->status, report.playback_duration_ms,
                      report.consecutive_track_completions);
  } else {
    CORVANE_LOG_DEBUG(kFieldReportTarget, "[field_report] failed for '{}': {}", report.renderer_name,
                      response.error().message);
  }
}

ReportPoster post_field_reports_on(runtime::BackgroundTasks& tasks) {
  return [&tasks](FieldReport report, std::optional<std::string> token) {
    const Status started = tasks.spawn(
        "field-report", [report = std::move(report), token = std::move(token)](std::stop_token stop) {
          auto cancellation = std::make_shared<CancellationToken>();
          const std::stop_callback cancel_on_stop(stop, [cancellation] { cancellation->cancel(); });
          post_field_report(report, token, cancellation);
        });
    if (!started) {
      CORVANE_LOG_DEBUG(kFieldReportTarget, "[field_report] not sent: {}", started.error().message);
    }
  };
}

void send_field_report(listening_evidence::ListeningEvidence& evidence, gapless_coverage::GaplessCoverage& coverage,
                       const renderer::Renderer& renderer, bool success,
                       std::optional<std::string> failure_reason, std::optional<std::string> token,
                       const ReportedDevices& reported, const ReportPoster& post) {
  if (success) {
    evidence.begin_listening_session(renderer.id);
    return;
  }
  if (!claim_renderer(reported, renderer.id)) return;
  post(build_report(renderer, false, std::move(failure_reason), 0, 0, coverage.snapshot(renderer.id)), std::move(token));
}

void flush_listening_field_report(listening_evidence::ListeningEvidence& evidence,
                                  gapless_coverage::GaplessCoverage& coverage, const renderer::Renderer& renderer,
                                  std::optional<std::string> token, const ReportedDevices& reported,
                                  const ReportPoster& post) {
  if (!evidence.has_open_session(renderer.id)) return;
  if (!claim_renderer(reported, renderer.id)) {
    evidence.close_session(renderer.id);
    return;
  }
  const auto heard = evidence.snapshot(renderer.id);
  evidence.close_session(renderer.id);
  post(build_report(renderer, true, std::nullopt, heard.audible_ms, heard.consecutive_completions,
                    coverage.snapshot(renderer.id)),
       std::move(token));
}

void flush_listening_field_report_for(listening_evidence::ListeningEvidence& evidence,
                                      gapless_coverage::GaplessCoverage& coverage,
                                      const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                      std::string_view renderer_id, const ReportPoster& post) {
  if (!state) return;
  std::optional<renderer::Renderer> renderer;
  ReportedDevices reported;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto found = (*locked)->renderers.find(std::string(renderer_id));
    if (found != (*locked)->renderers.end()) {
      renderer = found->second;
      reported = (*locked)->reported_devices;
    }
  }
  if (!renderer) {
    evidence.close_session(renderer_id);
    return;
  }
  flush_listening_field_report(evidence, coverage, *renderer,
                               tunnel::load_auth_token(), reported, post);
}

namespace {

// The state's set of renderers already field-reported in this run.
ReportedDevices reported_devices_in(const playback::SharedState& state) {
  auto locked = state->lock();
  if (!locked) return nullptr;
  return (*locked)->reported_devices;
}

}  // namespace

void ListeningReportPosts::read_records_of(listening_evidence::ListeningEvidence& evidence,
                                           gapless_coverage::GaplessCoverage& coverage) {
  evidence_ = &evidence;
  coverage_ = &coverage;
}

void ListeningReportPosts::send_field_report(const playback::SharedState& state, const renderer::Renderer& renderer,
                                             bool success, std::optional<std::string> note) {
  if (!state || !evidence_ || !coverage_) return;
  field_report::send_field_report(*evidence_, *coverage_,
                                  renderer, success, std::move(note), tunnel::load_auth_token(),
                                  reported_devices_in(state), post_field_reports_on(posts_));
}

void ListeningReportPosts::flush_listening_field_report_for(const transport::SharedState& state,
                                                            std::string_view renderer_id) {
  if (!evidence_ || !coverage_) return;
  field_report::flush_listening_field_report_for(*evidence_, *coverage_, state, renderer_id, post_field_reports_on(posts_));
}

}  // namespace corvane::field_report
