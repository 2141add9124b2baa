#include "local_library/folder_scanner/scan_library_command.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/random.hpp"
#include "local_library/enrichment/matching.hpp"
#include "logging/logging.hpp"

namespace corvane::folder_scanner {
namespace {

constexpr std::string_view kScanLibraryCommandTarget = "corvane_connector_core::commands::scan";
constexpr std::chrono::seconds kSummaryTimeout{10};
constexpr std::chrono::seconds kReconcileTimeout{30};
constexpr std::size_t kMaxBackendAnswer = 1024 * 1024;

bool usable(const std::optional<std::string>& token) { return token && token->size() >= 4; }

std::vector<HttpHeader> bearer(const std::string& token) { return {HttpHeader{"Authorization", "Bearer " + token}}; }

// The source's track count at the backend, or the reason it cannot be had.
std::variant<std::int64_t, std::string, int> source_track_count(const std::string& source_id, const std::string& token,
                                                                const std::string& api_origin) {
  HttpRequest request;
  request.url = api_origin + "/api/library/source-summary/" + local_library::enrichment::percent_encode(source_id);
  request.headers = bearer(token);
  request.total_timeout = kSummaryTimeout;
  request.max_response_bytes = kMaxBackendAnswer;
  auto answer = HttpClient().send(std::move(request));
  if (!answer) return answer.error().message;
  if (!answer->is_success()) return answer->status;
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::string("response body is not JSON");
  std::int64_t count = 0;
  if (body.is_object()) {
    const auto found = body.find("trackCount");
    if (found != body.end() && found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      count = found->get<std::int64_t>();
    }
  }
  return count;
}

std::string short_id(const std::string& id) { return id.substr(0, std::min<std::size_t>(id.size(), 8)); }

}  // namespace

std::vector<ScanSource> placeholder_sources(const std::vector<std::string>& paths) {
  std::vector<ScanSource> sources;
  sources.reserve(paths.size());
  for (const auto& path : paths) sources.push_back(ScanSource{random::uuid_v4_text(), path, std::nullopt});
  return sources;
}

std::set<std::string> query_empty_sources(const std::vector<ScanSource>& sources, const std::optional<std::string>& token,
                                          const std::string& api_origin) {
  std::set<std::string> force_full;
  if (!usable(token)) {
    CORVANE_LOG_WARN(kScanLibraryCommandTarget, "[scan-diag] db_check: no auth token — forcing full scan for all sources");
    for (const auto& source : sources) force_full.insert(source.id);
  } else {
    for (const auto& source : sources) {
      const auto count = source_track_count(source.id, *token, api_origin);
      if (const auto* tracks = std::get_if<std::int64_t>(&count)) {
        CORVANE_LOG_INFO(kScanLibraryCommandTarget, "[scan-diag] db_check: source_id={}, db_track_count={}", source.id, *tracks);
        if (*tracks == 0) force_full.insert(source.id);
      } else if (const auto* error = std::get_if<std::string>(&count)) {
        CORVANE_LOG_WARN(kScanLibraryCommandTarget, "[scan-diag] db_check failed: source_id={}, err={} — assuming 0, forcing full scan",
                         source.id, *error);
        force_full.insert(source.id);
      } else {
        CORVANE_LOG_WARN(kScanLibraryCommandTarget, "[scan-diag] db_check failed: source_id={}, status={} — assuming 0, forcing full scan",
                         source.id, std::get<int>(count));
        force_full.insert(source.id);
      }
    }
  }
  for (const auto& id : force_full) {
    CORVANE_LOG_INFO(kScanLibraryCommandTarget, "[scan-diag] db_check: source_id={}, db_track_count=0, force_full=true", id);
  }
  if (force_full.empty()) CORVANE_LOG_INFO(kScanLibraryCommandTarget, "[scan-diag] db_check: all sources have DB rows — incremental scan OK");
  return force_full;
}

ScanSummary run_scan_library(const std::shared_ptr<permissions::WarnedFolders>& warned_folders, ScanCancel& cancel,
                             const std::vector<ScanSource>& sources, const std::filesystem::path& data_dir,
                             const std::optional<std::string>& token, const std::string& api_origin,
                             const CoverStore& covers, const ProgressCallback& on_progress,
                             const BatchCallback& on_batch) {
  std::optional<library_index::LibraryIndex> index = library_index::open_with_recovery(data_dir);
  const std::set<std::string> force_full = query_empty_sources(sources, token, api_origin);
  return scan_paths_streaming(warned_folders, cancel, sources, index ? &*index : nullptr, force_full, covers,
                              on_progress, on_batch);
}

void post_scan_reconcile(const std::map<std::string, std::vector<std::string>>& seen_paths_by_source,
                         const std::vector<std::string>& skipped_sources, const std::optional<std::string>& token,
                         const std::string& api_origin, const std::function<void(const std::string&)>& on_result) {
  if (!usable(token)) {
    CORVANE_LOG_DEBUG(kScanLibraryCommandTarget, "[reconcile] no auth token — skipping post-scan reconcile");
    return;
  }
  const std::string scan_id = random::uuid_v4_text();
  for (const auto& [source_id, paths] : seen_paths_by_source) {
    if (std::find(skipped_sources.begin(), skipped_sources.end(), source_id) != skipped_sources.end()) {
      CORVANE_LOG_INFO(kScanLibraryCommandTarget, "[reconcile] source {} not posted — its scan is incomplete", short_id(source_id));
      continue;
    }
    const nlohmann::json body{{"scan_completed_successfully", true},
                              {"scan_id", scan_id},
                              {"scanned_file_paths", paths},
                              {"source_id", source_id},
                              {"triggered_by", "auto"}};
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = api_origin + "/api/library/scan/reconcile";
    request.headers = bearer(*token);
    request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
    request.body = body.dump();
    request.total_timeout = kReconcileTimeout;
    request.max_response_bytes = kMaxBackendAnswer;
    auto answer = HttpClient().send(std::move(request));
    if (!answer) {
      CORVANE_LOG_WARN(kScanLibraryCommandTarget, "[reconcile] HTTP error for source {}: {}", short_id(source_id), answer.error().message);
      continue;
    }
    if (!answer->is_success()) {
      CORVANE_LOG_WARN(kScanLibraryCommandTarget, "[reconcile] source {} returned {}", short_id(source_id), answer->status);
      continue;
    }
    auto verdict = nlohmann::json::parse(answer->body, nullptr, false);
    if (verdict.is_discarded()) {
      CORVANE_LOG_WARN(kScanLibraryCommandTarget, "[reconcile] failed to parse response for {}: not JSON", short_id(source_id));
      continue;
    }
    const auto outcome = verdict.is_object() && verdict.contains("outcome") ? verdict["outcome"].dump() : "None";
    CORVANE_LOG_INFO(kScanLibraryCommandTarget, "[reconcile] source {} → {}", short_id(source_id), outcome);
    on_result(verdict.dump());
  }
}

}  // namespace corvane::folder_scanner
