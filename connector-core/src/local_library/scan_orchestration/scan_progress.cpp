#include "local_library/scan_orchestration/scan_progress.hpp"

#include <optional>
#include <string>

#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/frontend_emit_coalesce.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json apply_scan_progress_contract_v1(nlohmann::json payload) {
  if (!payload.is_object()) return payload;
  payload["contract_version"] = std::uint64_t{1};
  std::string phase;
  if (const auto found = payload.find("phase"); found != payload.end() && found->is_string()) {
    phase = found->get<std::string>();
  }
  const auto finished = payload.find("walk_finished");
  const bool walk_finished = finished != payload.end() && finished->is_boolean() && finished->get<bool>();
  if (phase == "done") {
    if (walk_finished) phase = "walk_complete";
  } else if (phase == "scanning") {
    phase = "tag_read";
  } else if (phase == "enumerating") {
    payload["walk_subphase"] = "enumerate";
    phase = "walk";
  } else if (phase == "reconciling") {
    payload["walk_subphase"] = "reconcile";
    phase = "walk";
  } else if (phase == "error" || phase == "cancelled" || phase == "scan_refused" || phase == "scan_complete") {
    payload["terminal"] = true;
  }
  payload["phase"] = phase;
  const bool walk_phase = phase == "walk" || phase == "walk_complete";
  if (phase == "walk_complete") payload.erase("walk_finished");
  std::optional<std::uint64_t> count;
  for (const char* key : {"walk_entries", "entries_seen", "entries_found"}) {
    count = non_negative_integer(payload, key);
    if (count) break;
  }
  if (!count && walk_phase) count = non_negative_integer(payload, "current_file");
  if (count) {
    payload["walk_entries"] = *count;
    if (!payload.contains("entries_seen")) payload["entries_seen"] = *count;
    if (walk_phase) payload["current_file"] = *count;
    if (phase == "walk_complete") payload["total_files"] = *count;
  }
  return payload;
}

void ScanProgressSink::send(nlohmann::json payload) {
  if (sending_) return;
  sending_ = true;
  try {
    if (callback_) callback_(apply_scan_progress_contract_v1(std::move(payload)));
  } catch (...) {
    sending_ = false;
    throw;
  }
  sending_ = false;
}

}  // namespace corvane::local_core_adapter

namespace corvane::local_library::commands {

nlohmann::json enrich_scan_progress_event(local::scanner::ScanSession& session, nlohmann::json payload) {
  if (!payload.is_object()) return payload;
  const local::scanner::WalkProgressDetail walk = local::scanner::walk_progress_detail(session);
  auto add_missing = [&](const char* key, nlohmann::json value) {
    if (!payload.contains(key)) payload[key] = std::move(value);
  };
  add_missing("walk_entries", walk.entries_seen);
  add_missing("entries_seen", walk.entries_seen);
  add_missing("audio_files", walk.audio_files);
  add_missing("iso_skipped", walk.iso_skipped);
  add_missing("elapsed_secs", local::scanner::walk_elapsed_secs(session));
  add_missing("walk_phase", walk.phase);
  const auto path = payload.find("current_path");
  if (path == payload.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    payload["current_path"] = walk.current_path;
  }
  return payload;
}

void emit_scan_progress_to_frontend(events::EventSink* sink, local::scanner::ScanSession& session,
                                    PoisonMutex<frontend_emit_coalesce::FrontendEmitCoalescer>& coalescer,
                                    nlohmann::json payload) {
  nlohmann::json enriched = enrich_scan_progress_event(session, std::move(payload));
  const auto [stream, terminal] = frontend_emit_coalesce::classify_scan_progress(enriched);
  frontend_emit_coalesce::emit_coalesced(
      frontend_emit_coalesce::take_live_emits(coalescer, stream, std::move(enriched), terminal), sink);
}

}  // namespace corvane::local_library::commands
