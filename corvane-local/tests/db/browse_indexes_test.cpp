// A first fill of an empty catalogue goes without the browse indexes while its batches run and
// ends with the schema a migrated catalogue has; a fill killed meanwhile heals at the next open.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tracing.hpp"
#include "corvane-local/db/browse_indexes.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local::db::browse_indexes {
namespace {

constexpr std::string_view kBrowseIndexesSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_tracks_title', "
    "'idx_tracks_sort_title', 'idx_albums_title', 'idx_albums_sort_title', 'idx_albums_year_sort_title', "
    "'idx_tracks_created_at', 'idx_tracks_sample_rate', 'idx_tracks_codec', 'idx_tracks_album_disc_track', "
    "'idx_tracks_album_summary', 'idx_albums_created_at', 'idx_albums_album_artist_sort_title')";
constexpr std::int64_t kBrowseIndexCount = 12;

// How many browse indexes the catalogue file holds each time a materialisation batch commits,
// read on a connection of its own from the materialising thread.
class BrowseIndexesAtEachBatch : public tracing::Subscriber {
 public:
  explicit BrowseIndexesAtEachBatch(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  void on_event(const tracing::Event& event) override {
    if (!event.message.starts_with("[scan] finalize_batch n=")) return;
    auto db = sqlite::Database::open(db_path_.string(), sqlite::open_flags::kReadOnly);
    auto counted = db ? db->query_one<std::int64_t>(kBrowseIndexesSql) : Result<std::int64_t>(db.error());
    std::lock_guard lock(mutex_);
    counts_.push_back(counted.value_or(-1));
  }
  std::vector<std::int64_t> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  const std::filesystem::path db_path_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> counts_;
};

class BrowseIndexes : public testing::EngineTest {
 protected:
  // Every index of the catalogue with its definition.
  std::vector<std::string> index_schema() {
    auto reader = library().read_connection();
    auto statement = reader->prepare("SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' "
                                     "AND sql IS NOT NULL ORDER BY name");
    EXPECT_TRUE(statement.ok());
    std::vector<std::string> rows;
    while (statement.ok() && statement->step().value_or(false)) rows.push_back(statement->get_text(0));
    return rows;
  }

  // Staged files under `root`, each an album of its own.
  std::int64_t stage_files(const std::string& root, int files) {
    const std::int64_t folder = add_folder_row(root);
    for (int i = 0; i < files; ++i) {
      const std::string path = root + "/A" + std::to_string(i) + "/1.flac";
      const std::int64_t file = add_file_row(folder, path);
      scanner::tags::TrackTags tags;
      tags.album = "Album " + std::to_string(i);
      tags.album_artist = "Artist";
      tags.title = "Song " + std::to_string(i);
      DbConnectionGuard db = library().connection();
      EXPECT_TRUE(scanner::tags::stage_decoded_tags_on_connection(*db, file, folder, tags).ok());
    }
    return folder;
  }
};

TEST_F(BrowseIndexes, only_a_first_fill_goes_without_them_and_every_fill_ends_with_the_migrated_schema) {
  const std::vector<std::string> migrated = index_schema();
  ASSERT_FALSE(migrated.empty());
  struct Case {
    std::string root;
    bool index_lost_before;
    std::int64_t browse_indexes_while_batches_run;
    // One row more than a batch of the fill takes, so that it writes two.
    std::int64_t files;
  };
  // The second fill finds the first one's tracks in the catalogue, and one browse index missing
  // as a restore that failed would leave it; only the first fill writes its larger batches.
  for (const Case& c : {Case{"/first", false, 0, scanner::tags::kFirstFillBatchRows + 1},
                        Case{"/second", true, kBrowseIndexCount, scanner::tags::kMaterializeBatchRows + 1}}) {
    SCOPED_TRACE(c.root);
    if (c.index_lost_before) exec_insert("DROP INDEX idx_albums_sort_title");
    const std::int64_t folder = stage_files(c.root, static_cast<int>(c.files));
    auto seen = std::make_shared<BrowseIndexesAtEachBatch>(dir_.db());
    const auto write_cache = [this] { return library().connection()->query_one<std::int64_t>("PRAGMA cache_size"); };
    const std::int64_t cache_before = write_cache().value();
    {
      tracing::ScopedSubscriber watching(seen);
      auto swept = scanner::tags::sweep_materialize_folder_chunked(library(), folder);
      ASSERT_TRUE(swept.ok()) << swept.error().message;
      EXPECT_EQ(*swept, static_cast<std::uint32_t>(c.files));
    }
    EXPECT_EQ(seen->counts(), (std::vector<std::int64_t>{c.browse_indexes_while_batches_run,
                                                         c.browse_indexes_while_batches_run}));
    EXPECT_EQ(index_schema(), migrated);
    // The first fill's larger page cache ends with it.
    EXPECT_EQ(write_cache().value(), cache_before);
  }
}

TEST_F(BrowseIndexes, a_fill_killed_without_them_finds_them_back_at_the_next_open) {
  const std::vector<std::string> migrated = index_schema();
  {
    DbConnectionGuard db = library().connection();
    ASSERT_EQ(drop_for_first_fill(*db).value(), true);
  }
  ASSERT_NE(index_schema(), migrated);
  library_.reset();
  auto reopened = LocalLibrary::open(testing::config_in(dir_.path()));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  library_.emplace(std::move(*reopened));
  EXPECT_EQ(index_schema(), migrated);
}

}  // namespace
}  // namespace corvane::local::db::browse_indexes
