#pragma once
// Field reports: how one network renderer behaved for this installation, sent to the backend at
// most once per renderer per run: the first failed play, or else the first listening session
// flushed after a play that worked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "transport/gapless_coverage.hpp"
#include "common/background_tasks.hpp"
#include "common/http_client.hpp"
#include "common/poison_mutex.hpp"
#include "model/renderer.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::listening_evidence {
class ListeningEvidence;
}

namespace corvane::field_report {

inline constexpr std::string_view kFieldReportPath = "/api/devices/field-report";

struct FieldReport {
  std::string renderer_name;
  std::optional<std::string> renderer_manufacturer;
  std::optional<std::string> renderer_model;
  std::optional<std::string> renderer_udn;
  std::optional<std::string> transport_type;
  std::optional<std::string> discovery_method;
  bool playback_attempted = true;
  bool playback_succeeded = false;
  std::optional<std::string> failure_reason;
  std::string connector_version;
  std::string platform;
  std::string machine_id_hash;
  std::uint64_t playback_duration_ms = 0;
  std::uint32_t consecutive_track_completions = 0;
  bool has_listening_evidence = false;
  gapless_coverage::CoverageCounts gapless_coverage;
};

// Renderer ids reported (or claimed) in this run.
using ReportedDevices = std::shared_ptr<PoisonMutex<std::unordered_set<std::string>>>;
ReportedDevices new_reported_devices();

// Sends one report.
using ReportPoster = std::function<void(FieldReport report, std::optional<std::string> token)>;

// `coverage`: the renderer's boundary counts as the program's coverage holds them.
FieldReport build_report(const renderer::Renderer& renderer, bool success, std::optional<std::string> failure_reason,
                         std::uint64_t duration_ms, std::uint32_t completions,
                         const gapless_coverage::CoverageCounts& coverage);

// The report as the backend reads it: keys in declared order, absent values as null.
std::string field_report_json(const FieldReport& report);

// POSTs the report to the backend (5 s limit), with the token as bearer when given; the answer
// is only logged at debug level. Blocking; a cancelled `cancellation` ends it early.
void post_field_report(const FieldReport& report, const std::optional<std::string>& token,
                       std::shared_ptr<CancellationToken> cancellation = nullptr);

// Posts each report on a task of `tasks`, which must outlive the poster. When `tasks` stops, a
// post still under way is cancelled, so the owner's end does not wait out the post's limit.
ReportPoster post_field_reports_on(runtime::BackgroundTasks& tasks);

// After a play attempt: a success opens the renderer's listening session (its report comes with
// the flush), the renderer's first failure is reported.
void send_field_report(listening_evidence::ListeningEvidence& evidence, gapless_coverage::GaplessCoverage& coverage,
                       const renderer::Renderer& renderer, bool success,
                       std::optional<std::string> failure_reason, std::optional<std::string> token,
                       const ReportedDevices& reported, const ReportPoster& post);

// When listening ends: reports the open session of a renderer not yet reported, and closes it.
void flush_listening_field_report(listening_evidence::ListeningEvidence& evidence,
                                  gapless_coverage::GaplessCoverage& coverage, const renderer::Renderer& renderer,
                                  std::optional<std::string> token, const ReportedDevices& reported,
                                  const ReportPoster& post);

// The same for a renderer id, read from the shared state, with `evidence` and `coverage`, the
// records of its transport side (the report is built and posted outside the state lock); a
// renderer the state no longer holds only has its session closed.
void flush_listening_field_report_for(listening_evidence::ListeningEvidence& evidence,
                                      gapless_coverage::GaplessCoverage& coverage,
                                      const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                      std::string_view renderer_id, const ReportPoster& post);

// The field reports of a program's play road and the listening reports of its transport side,
// each posted on a task of its own. Built before the transport side it is a part of, it is
// handed that side's records once the side is built, before any report is asked for; until
// then a report is neither built nor posted.
class ListeningReportPosts final : public transport::ListeningReports, public playback::FieldReports {
 public:
  // The listening evidence and boundary coverage the reports read; they outlive this.
  void read_records_of(listening_evidence::ListeningEvidence& evidence, gapless_coverage::GaplessCoverage& coverage);

  // Sent with the signed-in user's token, once per renderer and run.
  void send_field_report(const playback::SharedState& state, const renderer::Renderer& renderer, bool success,
                         std::optional<std::string> note) override;
  void flush_listening_field_report_for(const transport::SharedState& state, std::string_view renderer_id) override;

 private:
  listening_evidence::ListeningEvidence* evidence_ = nullptr;
  gapless_coverage::GaplessCoverage* coverage_ = nullptr;
  // The reports still being posted; joined (a post under way cancelled) when this goes.
  runtime::BackgroundTasks posts_;
};

}  // namespace corvane::field_report
