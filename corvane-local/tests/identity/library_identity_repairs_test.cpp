#include <gtest/gtest.h>

#include "support/catalogue_fixture.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/identity_repairs.hpp"
#include "corvane-local/scanner/dedupe.hpp"

namespace corvane::local {
namespace {

using testing::CatalogueTest;
using testing::id_text;

class LibraryIdentityRepairsTest : public CatalogueTest {
 protected:
  std::int64_t two_disc_album() {
    const auto id = album("Night Songs");
    for (std::int64_t disc : {1, 2}) track(id, {.disc = disc, .number = 1});
    return id;
  }
};

TEST_F(LibraryIdentityRepairsTest, ScopedForwardersTreatAnEmptyListAsNothingToDo) {
  two_disc_album();
  EXPECT_EQ(*library().split_multi_disc_albums_scoped({}), 0u);
  EXPECT_EQ(*library().repair_va_misfiled_albums_scoped({}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  const auto plan = library().plan_startup_album_identity_repair();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->mode, scanner::dedupe::StartupRekeyMode::NoWork);
  EXPECT_EQ(*library().merge_split_compilations(), 0u);
  EXPECT_TRUE(library().repair_duplicate_files().ok());
  EXPECT_TRUE(library().repair_duplicate_albums().ok());
  EXPECT_TRUE(library().backfill_aiff_format_extensions().ok());
}

TEST_F(LibraryIdentityRepairsTest, DiscSplitOnAReadOnlyInstanceFailsAndChangesNothing) {
  const auto id = two_disc_album();
  auto read_only = LocalLibrary::open_degraded_read_only(testing::config_in(dir_.path()));
  ASSERT_TRUE(read_only.ok()) << read_only.error().message;
  auto split = read_only->split_multi_disc_albums_scoped({id});
  ASSERT_FALSE(split.ok());
  EXPECT_TRUE(sqlite::is_readonly(split.error())) << split.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(id)), 2);
}

TEST_F(LibraryIdentityRepairsTest, MigrationRepairsRunTheVariousArtistsAndMediaClassPasses) {
  const auto va = artist("Various Artists");
  const auto singer = artist("Singer");
  const auto misfiled = album("Own Work", va);
  for (int i = 1; i <= 2; ++i) performer(track(misfiled, {.number = i}), singer);
  const auto mixed = album("Mixed");
  track(mixed, {.number = 1});
  track(mixed, {.number = 2, .is_dsd = true});

  scanner::IdentityCatalogRepairs repairs;
  DbConnectionGuard db = library().connection();
  EXPECT_EQ(*repairs.repair_va_misfiled_albums(*db), 1u);
  ASSERT_TRUE(repairs.refresh_album_media_class_identity_keys(*db, "now").ok());
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE title = 'Mixed'"), 2);
  EXPECT_FALSE(repairs.count_identity_fragment_groups(*db).ok());
}

TEST_F(LibraryIdentityRepairsTest, OpeningRunsAPendingMediaClassMigrationWithTheEngineRepairs) {
  const auto mixed = album("Mixed");
  track(mixed, {.number = 1});
  track(mixed, {.number = 2, .is_dsd = true});
  run("DELETE FROM schema_migrations WHERE version LIKE '015%'");
  library_.reset();
  auto reopened = LocalLibrary::open(testing::config_in(dir_.path()));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  library_.emplace(std::move(*reopened));
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Mixed'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version LIKE '015%'"), 1);
}

}  // namespace
}  // namespace corvane::local
