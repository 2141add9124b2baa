// Which sources the page's folder scan walks in full, decided by the backend's per-source
// track counts, and the scan over a small tree with the file index in the data folder.

#include "local_library/folder_scanner/scan_library_command.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../corvane-local/tests/support/tag_fixtures.hpp"
#include "local_library/local_library_test_support.hpp"
#include "local_library/sources/permissions.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::folder_scanner {
namespace {

using corvane::testing::TinyHttpServer;

std::string json_answer(const std::string& body) { return TinyHttpServer::answer(200, "OK", body, "application/json"); }

class ScanLibraryCommandTest : public local_library_test::DataDirTest {};

TEST_F(ScanLibraryCommandTest, sources_without_backend_tracks_or_without_an_answer_are_walked_in_full) {
  const std::map<std::string, std::string> answers = {
      {"/api/library/source-summary/has-tracks", json_answer(R"({"trackCount":5})")},
      {"/api/library/source-summary/empty", json_answer(R"({"trackCount":0})")},
      {"/api/library/source-summary/negative", json_answer(R"({"trackCount":-3})")},
      {"/api/library/source-summary/no-count", json_answer(R"({"tracks":9})")},
      {"/api/library/source-summary/not-json", json_answer("<html>")},
      {"/api/library/source-summary/a%2Fb%20c", json_answer(R"({"trackCount":2})")},
      {"/api/library/source-summary/fails", TinyHttpServer::answer(500, "Internal Server Error", "")},
  };
  TinyHttpServer backend([&](const std::string& path) -> std::optional<std::string> {
    const auto found = answers.find(path);
    return found == answers.end() ? TinyHttpServer::answer(404, "Not Found", "") : found->second;
  });
  ASSERT_TRUE(backend.listening());
  std::vector<ScanSource> sources;
  for (const char* id : {"has-tracks", "empty", "negative", "no-count", "not-json", "a/b c", "fails", "unknown"}) {
    sources.push_back(ScanSource{id, "/music/" + std::string(id), std::nullopt});
  }
  EXPECT_EQ(query_empty_sources(sources, std::string("token-1234"), backend.base()),
            (std::set<std::string>{"empty", "negative", "no-count", "not-json", "fails", "unknown"}));
  EXPECT_EQ(backend.requests(), 8);

  // No usable token: nothing is asked, everything is walked in full.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("abc")}) {
    EXPECT_EQ(query_empty_sources(sources, token, backend.base()).size(), sources.size());
  }
  EXPECT_EQ(backend.requests(), 8);
}

TEST_F(ScanLibraryCommandTest, the_index_in_the_data_folder_spares_unchanged_files_unless_the_backend_has_none) {
  const auto music = make_dir("Music/Album");
  for (int t = 1; t <= 3; ++t) {
    local::testing::write_file(music / (std::to_string(t) + ".flac"),
                               local::testing::flac_file({"TITLE=T" + std::to_string(t), "ALBUM=A", "ARTIST=B"}, 44100));
  }
  std::string count = "3";
  TinyHttpServer backend([&](const std::string&) -> std::optional<std::string> {
    return json_answer(R"({"trackCount":)" + count + "}");
  });
  const std::vector<ScanSource> sources = {ScanSource{"src", (root_ / "Music").string(), std::nullopt}};
  ScanCancel cancel;
  auto run = [&] {
    std::size_t streamed = 0;
    std::size_t progress = 0;
    ScanSummary summary = run_scan_library(
        std::make_shared<permissions::WarnedFolders>(), cancel, sources, root_ / "appdata", std::string("token-1234"),
        backend.base(), NoCoverStore{},
        [&](const ScanProgress&) { ++progress; }, [&](const std::vector<ScannedTrack>& batch) { streamed += batch.size(); });
    EXPECT_GT(progress, 0u);
    return std::make_pair(summary, streamed);
  };
  const auto [first, first_streamed] = run();
  EXPECT_EQ(first.files_new_or_changed, 3u);
  EXPECT_EQ(first_streamed, 3u);
  EXPECT_EQ(first.seen_paths_by_source.at("src").size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(root_ / "appdata"));

  const auto [second, second_streamed] = run();
  EXPECT_EQ(second.files_unchanged, 3u);
  EXPECT_EQ(second.files_new_or_changed, 0u);

  count = "0";
  const auto [forced, forced_streamed] = run();
  EXPECT_EQ(forced.files_new_or_changed, 3u);
  EXPECT_EQ(forced_streamed, 3u);
}

}  // namespace
}  // namespace corvane::folder_scanner
