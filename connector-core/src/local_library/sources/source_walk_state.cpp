#include "local_library/sources/source_walk_state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "common/time.hpp"
#include "common/tracing.hpp"
#include "common/utf8.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::source_walk_state {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::source_walk_state";

std::string trimmed(std::string_view text) { return std::string(library_path_util::trim_unicode_whitespace(text)); }

// Applies one outcome to the source; false when the record is unchanged.
bool apply_outcome(sources::LibrarySource& source, const std::string& walked_root, const std::string& label,
                   std::int64_t files_found, std::string_view log_prefix, const std::string& source_id) {
  sources::LibrarySource updated = source;
  const std::string root = trimmed(walked_root);
  if (!root.empty() && root != trimmed(source.path)) updated.path = root;
  const std::optional<std::int64_t> mtime = folder_mtime_epoch_secs(updated.path);
  if (source.last_walk_outcome == label && source.last_walk_folder_mtime == mtime) return false;
  CORVANE_LOG_INFO(kTarget, "{} outcome={} source_id={} files_found={} mtime={}", log_prefix, label, source_id,
                   files_found, tracing::optional_text(mtime));
  updated.last_walk_at = time::rfc3339_utc_seconds(std::chrono::system_clock::now());
  updated.last_walk_outcome = label;
  updated.last_walk_folder_mtime = mtime;
  source = std::move(updated);
  return true;
}

bool status_unavailable(const std::string& status) {
  return status == "offline" || status == "auth_failed" || status == "unmounted";
}

std::vector<sources::LibrarySource> read_or_empty() {
  auto list = sources::read_sources_json();
  return list ? std::move(*list) : std::vector<sources::LibrarySource>();
}

}  // namespace

std::optional<std::string> walk_outcome_label(std::string_view status, std::int64_t files_found, bool stalled) {
  if (stalled) return "stalled";
  if (status == "complete") return files_found > 0 ? "indexed" : "empty";
  if (status == "cancelled") return files_found > 0 ? std::optional<std::string>("indexed") : std::nullopt;
  if (status == "stalled") return "stalled";
  return std::nullopt;
}

Status record_source_walk_outcome_inner(const std::string& source_id, const std::string& walked_root,
                                        std::int64_t files_found, std::string_view run_status, bool stalled) {
  const auto label = walk_outcome_label(run_status, files_found, stalled);
  if (!label) return {};
  return sources::update_sources_json(
      "record_source_walk_outcome", sources::SourcesWriteIntent::Normal,
      [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
        for (sources::LibrarySource& source : list) {
          if (source.id != source_id) continue;
          return apply_outcome(source, walked_root, *label, files_found, "[source-walk] recorded", source_id);
        }
        return false;
      });
}

Status record_scan_walk_outcomes(const std::vector<WalkOutcomeEntry>& entries) {
  if (entries.empty()) return {};
  return sources::update_sources_json(
      "record_scan_walk_outcomes", sources::SourcesWriteIntent::Normal,
      [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
        bool any = false;
        for (const WalkOutcomeEntry& entry : entries) {
          const auto label = walk_outcome_label(entry.run.status, entry.run.files_found, false);
          if (!label) continue;
          for (sources::LibrarySource& source : list) {
            if (source.id != entry.source_id) continue;
            any = apply_outcome(source, entry.walked_root, *label, entry.run.files_found,
                                "[source-walk] batch recorded", entry.source_id) || any;
            break;
          }
        }
        return any;
      });
}

Status clear_source_walk_state(const std::string& source_id) {
  return sources::update_sources_json("clear_source_walk_state", sources::SourcesWriteIntent::Normal,
                                      [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
                                        for (sources::LibrarySource& source : list) {
                                          if (source.id != source_id) continue;
                                          source.last_walk_at.reset();
                                          source.last_walk_outcome.reset();
                                          source.last_walk_folder_mtime.reset();
                                          return true;
                                        }
                                        return false;
                                      });
}

std::optional<std::int64_t> folder_mtime_epoch_secs(std::string_view path) {
  const std::string folder = trimmed(path);
  struct stat info {};
  if (folder.empty() || ::stat(folder.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

bool source_completed_walk_mtime_matches(const sources::LibrarySource& source) {
  if (!source.last_walk_folder_mtime) return false;
  const std::string folder = trimmed(source.path);
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  const std::string resolved = error ? folder : utf8::to_valid_utf8(canonical.native());
  const auto now = folder_mtime_epoch_secs(resolved);
  return !now || *now == *source.last_walk_folder_mtime;
}

bool source_completed_walk_is_current(const sources::LibrarySource& source) {
  if (status_unavailable(source.status)) return false;
  if (source.last_walk_outcome != "indexed" && source.last_walk_outcome != "empty") return false;
  return source_completed_walk_mtime_matches(source);
}

bool source_completed_empty_walk_is_current(const sources::LibrarySource& source) {
  if (status_unavailable(source.status) || source.last_walk_outcome != "empty") return false;
  return source_completed_walk_mtime_matches(source);
}

bool source_completed_empty_walk_should_skip_rescan(const std::string& source_id) {
  for (const sources::LibrarySource& source : read_or_empty()) {
    if (source.id == source_id) return source_completed_empty_walk_is_current(source);
  }
  return false;
}

std::vector<sources::LibrarySource> completed_empty_sources() {
  std::vector<sources::LibrarySource> out;
  for (sources::LibrarySource& source : read_or_empty()) {
    if (source_completed_empty_walk_is_current(source)) out.push_back(std::move(source));
  }
  return out;
}

std::size_t completed_empty_source_count() { return completed_empty_sources().size(); }

}  // namespace corvane::local_library::source_walk_state
