#pragma once
// A catalogue filled by the engine's own scan of small tagged trees written at test time, for
// the tests of the catalogue edits and commands.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../corvane-local/tests/support/tag_fixtures.hpp"
#include "../local_core_test_support.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::test {

namespace fs = std::filesystem;

inline std::vector<std::string> track_tags(const std::string& title, const std::string& artist, const std::string& album,
                                           int track, const std::string& genre = "") {
  std::vector<std::string> out = {"TITLE=" + title, "ARTIST=" + artist, "ALBUMARTIST=" + artist, "ALBUM=" + album,
                                  "TRACKNUMBER=" + std::to_string(track), "DISCNUMBER=1", "DATE=2001"};
  if (!genre.empty()) out.push_back("GENRE=" + genre);
  return out;
}

class ScannedCatalogTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
  }

  void put(const fs::path& path, const std::vector<std::string>& tags) {
    fs::create_directories(path.parent_path());
    local::testing::write_file(path, local::testing::flac_file(tags, 44100));
  }

  void scan_folder(const fs::path& folder) {
    using namespace std::chrono_literals;
    auto engine = local_core_adapter::local_core(core());
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    local::scanner::clear_scan_cancel((*engine)->scan_session());
    auto added = (*engine)->add_folder(folder);
    ASSERT_TRUE(added.ok()) << added.error().message;
    auto run = (*engine)->start_scan_for_orchestrator(added->id, true);
    ASSERT_TRUE(run.ok()) << run.error().message;
    local::jobs::parallel_drain::ParallelScanDrainOptions options;
    auto drained = local::jobs::parallel_drain::drain_read_tags_blocking(
        **engine, local::jobs::parallel_drain::parallel_drain_folder_ids({added->id}), options, 120s, 30s);
    ASSERT_TRUE(drained.ok()) << drained.error().message;
    auto materialized = local::scanner::tags::sweep_materialize_folder_chunked(**engine, added->id);
    ASSERT_TRUE(materialized.ok()) << materialized.error().message;
  }

  void register_sources(const std::vector<std::pair<std::string, fs::path>>& list) {
    std::vector<sources::LibrarySource> out;
    for (const auto& [id, path] : list) {
      sources::LibrarySource source;
      source.id = id;
      source.path = path.string();
      source.label = id;
      out.push_back(source);
    }
    ASSERT_TRUE(sources::write_sources_json_inner(out, sources::SourcesWriteIntent::Normal).ok());
  }

  sqlite::Database writable() {
    auto db = commands::open_db(core());
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    return std::move(*db);
  }

  std::int64_t count(const std::string& sql) {
    auto db = writable();
    auto value = db.query_one<std::int64_t>(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

  std::int64_t album_row(const std::string& title) {
    return count("SELECT id FROM albums WHERE title = '" + title + "'");
  }
  std::string album_stable_id(const std::string& title) {
    auto db = writable();
    auto id = db.query_one<std::string>(
        "SELECT s.stable_id FROM stable_ids s JOIN albums a ON a.id = s.row_id AND s.entity_type = 'album' "
        "WHERE a.title = ?1",
        title);
    EXPECT_TRUE(id.ok()) << title;
    return id.ok() ? *id : std::string();
  }
};

}  // namespace corvane::local_library::test
