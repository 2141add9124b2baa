#include "discovery/discovery_rejection_log.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::discovery_rejection_log {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_rejection_log";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string_view classify_renderer_rejection(std::string_view error_text) {
  const std::string text = ascii::lower(error_text);
  if (contains(text, "description fetch failed")) return "description-fetch";
  if (text.starts_with("description http")) return "description-fetch";
  if (contains(text, "could not parse upnp description")) return "description-parse";
  if (contains(text, "no friendlyname")) return "friendly-name";
  if (contains(text, "no udn")) return "udn";
  if (contains(text, "sonos_bonded_satellite")) return "sonos-bonded-satellite";
  if (contains(text, "no avtransport") || contains(text, "openhome playlist")) return "avtransport-service";
  return "other";
}

std::string rejection_face_key(std::string_view identifying_text) {
  std::string_view part = identifying_text;
  if (const auto scheme_end = part.find("://"); scheme_end != std::string_view::npos) {
    part.remove_prefix(scheme_end + 3);
    if (const auto next = part.find("://"); next != std::string_view::npos) part = part.substr(0, next);
  }
  if (const auto cut = part.find_first_of(":/"); cut != std::string_view::npos) part = part.substr(0, cut);
  return std::string(part);
}

void RejectionSummary::record(std::string_view reason, std::string_view identifying_text) {
  faces.insert(rejection_face_key(identifying_text));
  auto found = by_reason.find(reason);
  if (found == by_reason.end()) found = by_reason.emplace(std::string(reason), 0).first;
  ++found->second;
  ++total;
}

ReportedFaces& reported_faces_of(const app_state_lock::AppStateLock& state) {
  return state.part<ReportedFaces>();
}

std::uint32_t RejectionSummary::take_new_session_faces(ReportedFaces& run_faces) {
  auto reported = run_faces.lock();
  if (reported.was_poisoned()) return 0;
  std::uint32_t fresh = 0;
  for (const auto& face : faces) {
    if (reported->insert(face).second) ++fresh;
  }
  return fresh;
}

void RejectionSummary::log_cycle_summary(std::string_view cycle_label, ReportedFaces& reported) {
  if (total == 0) return;
  if (take_new_session_faces(reported) == 0) return;

  std::vector<std::pair<std::string, std::uint32_t>> ordered(by_reason.begin(), by_reason.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string reasons;
  for (const auto& [reason, count] : ordered) {
    if (!reasons.empty()) reasons += ' ';
    reasons += fmt::format("{}={}", reason, count);
  }
  CORVANE_LOG_INFO(kTarget, "[discovery] renderer_rejected_summary cycle={} total={} {}", cycle_label, total,
                   reasons);

  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [reason, count] : by_reason) counts[reason] = count;
  nlohmann::json data = {{"by_reason", std::move(counts)}, {"cycle", cycle_label}, {"total", total}};
  diagnostic_log::log("info", "discovery", "renderer_rejected_summary", data);
}

SharedRejectionSummary new_shared_summary() { return std::make_shared<PoisonMutex<RejectionSummary>>(); }

void record_renderer_rejection(const SharedRejectionSummary& summary, std::string_view reason,
                               std::string_view identifying_text) {
  if (!summary) return;
  auto guard = summary->lock();
  if (guard.was_poisoned()) return;
  guard->record(reason, identifying_text);
}

}  // namespace corvane::discovery_rejection_log
