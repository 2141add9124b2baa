#include "local_library/scan_orchestration/scan_records.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::scan_orchestration {
namespace {

TEST(ScanRecords, scan_sources_come_as_objects_or_arrays) {
  const std::pair<std::string, std::optional<ScanSource>> accepted[] = {
      {R"({"id":"a","path":"/m"})", ScanSource{"a", "/m", std::nullopt}},
      {R"({"id":"a","path":"/m","scan_path":null,"extra":1})", ScanSource{"a", "/m", std::nullopt}},
      {R"({"id":"a","path":"/m","scan_path":"/m/x"})", ScanSource{"a", "/m", "/m/x"}},
      {R"(["a","/m"])", ScanSource{"a", "/m", std::nullopt}},
      {R"(["a","/m",null])", ScanSource{"a", "/m", std::nullopt}},
  };
  for (const auto& [text, expected] : accepted) {
    auto parsed = decode_scan_source(nlohmann::json::parse(text));
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, *expected) << text;
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"path":"/m"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `path`"},
      {R"(["a"])", "invalid length 1, expected struct ScanSource with 3 elements"},
      {R"(["a","/m",null,1])", "invalid length 4, expected struct ScanSource with 3 elements"},
      {R"("a")", "invalid type, expected struct ScanSource"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = decode_scan_source(nlohmann::json::parse(text));
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
  }
}

TEST(ScanRecords, json_forms_keep_their_key_order_and_absent_keys) {
  ScannedTrack bare;
  bare.file_path = "/m/a.flac";
  bare.format = "FLAC";
  bare.file_size = 10;
  EXPECT_EQ(to_json_text(bare),
            R"({"file_path":"/m/a.flac","title":null,"artist":null,"album":null,"album_artist":null,"year":null,)"
            R"("genre":null,"track_num":null,"disc_num":null,"duration":null,"sample_rate":null,"bit_depth":null,)"
            R"("channels":null,"format":"FLAC","file_size":10,"has_cover_art":false,"folder_cover_path":null})");
  bare.source_root = "/m";
  EXPECT_TRUE(to_json_text(bare).ends_with(R"("folder_cover_path":null,"source_root":"/m"})"));

  ScanProgress progress;
  progress.percent = 100.0f / 3.0f;
  progress.eta_seconds = std::numeric_limits<float>::infinity();
  progress.phase = "reading_metadata";
  EXPECT_EQ(to_json_text(progress),
            R"({"files_found":0,"files_processed":0,"albums_identified":0,"current_file":"","percent":33.333332,)"
            R"("eta_seconds":null,"phase":"reading_metadata"})");

  ScanSummary summary;
  summary.duration_secs = 1.5f;
  summary.seen_paths_by_source["a"] = {"/m/a.flac"};
  EXPECT_EQ(scan_summary_json(summary),
            R"({"total_tracks":0,"total_albums":0,"duration_secs":1.5,"walk_errors":0,"metadata_failures":0,)"
            R"("excluded_hidden":0,"excluded_dirs":0,"files_unchanged":0,"files_new_or_changed":0,)"
            R"("incremental_enabled":false,"skipped_sources":[]})");
  summary.orchestrator_degraded = true;
  summary.walk_outcome = "stalled";
  EXPECT_TRUE(scan_summary_json(summary).ends_with(R"("skipped_sources":[],"orchestrator_degraded":true,"walk_outcome":"stalled"})"));
}

}  // namespace
}  // namespace corvane::scan_orchestration
