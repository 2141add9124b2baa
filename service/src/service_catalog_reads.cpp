#include "service_catalog_reads.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/local_core_adapter.hpp"
#include "logging/logging.hpp"

namespace corvane::service_catalog_reads {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::commands";
constexpr std::uint32_t kMaxSkipPage = 500;

namespace governance = local_library::read_governance;

Result<nlohmann::json> governed(governance::ReadClass read_class, const governance::Token& token,
                                const governance::ReadOperation<nlohmann::json>& read) {
  auto admitted = governance::AdmissionGuard::enter(read_class, *token);
  if (!admitted) return std::move(admitted).error();
  std::optional<nlohmann::json> value;
  Status ran = governance::pool_catalog_read_step(*token, [&](sqlite::Database& db) -> Status {
    auto got = read(db);
    if (!got) return std::move(got).error();
    value.emplace(std::move(*got));
    return {};
  });
  if (!ran) return std::move(ran).error();
  return std::move(*value);
}

nlohmann::json row_json(const local::scan_skips::ScanSkipRow& row) {
  return {{"id", row.id},
          {"scan_run_id", row.scan_run_id ? nlohmann::json(*row.scan_run_id) : nlohmann::json(nullptr)},
          {"file_path", row.file_path},
          {"reason_code", row.reason_code},
          {"reason_detail", row.reason_detail ? nlohmann::json(*row.reason_detail) : nlohmann::json(nullptr)},
          {"category", row.category},
          {"first_seen_at", row.first_seen_at},
          {"last_seen_at", row.last_seen_at}};
}

}  // namespace

Instant log_start(std::string_view command) {
  CORVANE_LOG_DEBUG(kTarget, "entry command={}", command);
  return std::chrono::steady_clock::now();
}

void log_warn(std::string_view command, Instant started, std::string_view error) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  CORVANE_LOG_WARN(kTarget, "busy command={} duration_ms={} error={}", command, elapsed, error);
}

Result<nlohmann::json> governed_album_list(governance::ReadClass read_class, const governance::Token& token,
                                           const local_library::contracts::LocalLibraryListParams& params) {
  return governed(read_class, token, [&params](sqlite::Database& db) {
    return local_library::commands::build_get_albums_payload(db, params);
  });
}

Result<nlohmann::json> governed_stats(governance::ReadClass read_class, const governance::Token& token) {
  return governed(read_class, token,
                  [](sqlite::Database& db) { return local_library::commands::build_get_stats_payload(db); });
}

std::uint32_t scan_skip_limit(std::optional<std::uint32_t> requested) {
  if (!requested) return kMaxSkipPage;
  return std::clamp<std::uint32_t>(*requested, 1, kMaxSkipPage);
}

Result<nlohmann::json> scan_skip_page(std::uint32_t limit, std::uint32_t offset) {
  auto engine = local_core_adapter::local_core();
  if (!engine) return std::move(engine).error();
  auto total = local::scan_skips::count_unresolved_scan_skips(**engine);
  if (!total) return Error("count scan skips failed: " + total.error().message);
  auto rows = local::scan_skips::list_unresolved_scan_skips(**engine, limit, offset);
  if (!rows) return Error("list scan skips failed: " + rows.error().message);
  auto summary = local::scan_skips::scan_skip_summary_unresolved(**engine);
  if (!summary) return Error("scan skip summary failed: " + summary.error().message);
  nlohmann::json skips = nlohmann::json::array();
  for (const auto& row : *rows) skips.push_back(row_json(row));
  const std::uint64_t returned = rows->size();
  return nlohmann::json{{"skips", std::move(skips)},
                        {"summary",
                         {{"unreadable", summary->unreadable},
                          {"tag_error", summary->tag_error},
                          {"timeout", summary->timeout},
                          {"permission", summary->permission},
                          {"other", summary->other}}},
                        {"total", *total},
                        {"limit", limit},
                        {"offset", offset},
                        {"returned", returned},
                        {"has_more", returned + offset < *total},
                        {"relinked_n", local::scanner::content_relink::relinked_this_scan()}};
}

}  // namespace corvane::service_catalog_reads
