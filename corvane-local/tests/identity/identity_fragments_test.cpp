#include <gtest/gtest.h>

#include <functional>

#include "support/catalogue_fixture.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/identity_fragments.hpp"
#include "corvane-local/scanner/identity_repairs.hpp"
#include "support/test_support.hpp"

namespace corvane::local::scanner::identity_fragments {
namespace {

using testing::id_text;

struct FragmentSpec {
  std::string title;
  std::optional<std::int64_t> artist{};
  int tracks = 1;
  std::string directory = "/music/Night Songs";
  bool user_edited = false;
  std::optional<std::int64_t> year{};
};

class IdentityFragmentsTest : public testing::CatalogueTest {
 public:
  using CatalogueTest::artist;
  using CatalogueTest::run;
  using CatalogueTest::track;

  // An album row with its own identity key ("key-<id>") and present tracks in `directory`.
  std::int64_t fragment(const FragmentSpec& spec) {
    const auto id = album(spec.title, spec.artist);
    for (int i = 1; i <= spec.tracks; ++i) {
      track(id, {.number = i}, spec.directory + "/" + std::to_string(++track_serial_) + ".flac");
    }
    DbConnectionGuard db = library().connection();
    auto ran = db->execute(
        "UPDATE albums SET identity_key = 'key-' || id, track_count = ?2, user_edited = ?3, year = ?4 "
        "WHERE id = ?1",
        id, spec.tracks, spec.user_edited ? 1 : 0, spec.year);
    EXPECT_TRUE(ran.ok());
    return id;
  }

  std::uint32_t fragments_now() {
    DbConnectionGuard db = library().connection();
    auto counted = count_identity_fragment_groups(*db);
    EXPECT_TRUE(counted.ok()) << counted.error().message;
    return counted.ok() ? *counted : 0;
  }

  FragmentRepairReport repair() {
    DbConnectionGuard db = library().connection();
    auto repaired = repair_identity_fragments(*db, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(repaired.ok()) << repaired.error().message;
    return repaired.ok() ? *repaired : FragmentRepairReport{};
  }

  int track_serial_ = 0;
};

TEST_F(IdentityFragmentsTest, unedited_fragments_merge_into_the_larger_album_with_the_first_members_fields) {
  const auto first_artist = artist("First");
  const auto second_artist = artist("Second");
  const auto small = fragment({.title = "Night Songs", .artist = first_artist, .tracks = 3, .year = 1999});
  const auto large =
      fragment({.title = "  the NIGHT   songs", .artist = second_artist, .tracks = 8, .year = 2001});
  add_job("enrich_album", std::nullopt, std::nullopt, "enrich:album:" + id_text(small));
  ASSERT_EQ(fragments_now(), 1u);

  testing::EventRecorder events;
  const auto report = repair();
  EXPECT_EQ(report.groups_merged, 1u);
  EXPECT_EQ(report.albums_collapsed, 1u);

  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(count("SELECT id FROM albums"), large);
  EXPECT_EQ(scalar("SELECT title FROM albums"), "Night Songs");
  EXPECT_EQ(scalar("SELECT sort_title FROM albums"), "night songs");
  EXPECT_EQ(count("SELECT year FROM albums"), 1999);
  EXPECT_EQ(count("SELECT album_artist_id FROM albums"), first_artist);
  EXPECT_EQ(count("SELECT user_edited FROM albums"), 1);
  EXPECT_EQ(count("SELECT track_count FROM albums"), 11);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(large)), 11);
  EXPECT_EQ(scalar("SELECT identity_key FROM albums"),
            identity::canonical_album_identity_key("Night Songs", first_artist, std::nullopt, false,
                                                   identity::album_folder_identity_token(
                                                       "/music/Night Songs/1.flac")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = " + id_text(small)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = " + id_text(large) +
                  " AND artist_id = " + id_text(first_artist)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs"), 0);

  const auto merged = events.with_message_prefix("identity_fragments_merged");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].target, "corvane_local::album_edits");
  EXPECT_EQ(merged[0].field("keeper"), id_text(large));
  EXPECT_EQ(merged[0].field("merged"), "[" + id_text(small) + "]");
  EXPECT_EQ(merged[0].field("norm_title"), "Night Songs");

  EXPECT_EQ(fragments_now(), 0u);
  EXPECT_EQ(repair().groups_merged, 0u);
}

TEST_F(IdentityFragmentsTest, a_single_user_edited_album_keeps_the_group_despite_another_artist) {
  const auto edited_artist = artist("Edited");
  const auto other_artist = artist("Other");
  fragment({.title = "Blue", .artist = other_artist, .tracks = 5, .year = 2010});
  const auto edited =
      fragment({.title = "Blue", .artist = edited_artist, .tracks = 1, .user_edited = true, .year = 1970});
  const auto report = repair();
  EXPECT_EQ(report.groups_merged, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(count("SELECT id FROM albums"), edited);
  EXPECT_EQ(count("SELECT album_artist_id FROM albums"), edited_artist);
  EXPECT_EQ(count("SELECT year FROM albums"), 1970);
  EXPECT_EQ(count("SELECT track_count FROM albums"), 6);
}

struct LeftAloneCase {
  std::string name;
  std::function<void(IdentityFragmentsTest&)> build;
  std::uint32_t fragments_before;
  std::uint32_t groups_merged;
  std::uint32_t albums_collapsed;
  std::int64_t albums_after;
};

class FragmentGroupCases : public IdentityFragmentsTest,
                           public ::testing::WithParamInterface<LeftAloneCase> {};

TEST_P(FragmentGroupCases, only_real_fragment_groups_are_counted_and_merged) {
  GetParam().build(*this);
  EXPECT_EQ(fragments_now(), GetParam().fragments_before);
  const auto report = repair();
  EXPECT_EQ(report.groups_merged, GetParam().groups_merged);
  EXPECT_EQ(report.albums_collapsed, GetParam().albums_collapsed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), GetParam().albums_after);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id IS NULL OR album_id NOT IN "
                  "(SELECT id FROM albums)"),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    IdentityFragments, FragmentGroupCases,
    ::testing::Values(
        LeftAloneCase{"equal_identity_keys_are_duplicates_not_fragments",
                      [](IdentityFragmentsTest& t) {
                        const auto a = t.artist("A");
                        t.fragment({.title = "Blue", .artist = a});
                        t.fragment({.title = "Blue", .artist = a});
                        t.run("UPDATE albums SET identity_key = 'same'");
                      },
                      0, 0, 0, 2},
        LeftAloneCase{"blank_identity_keys_do_not_count",
                      [](IdentityFragmentsTest& t) {
                        t.fragment({.title = "Blue", .artist = t.artist("A")});
                        const auto b = t.fragment({.title = "Blue", .artist = t.artist("B")});
                        t.run("UPDATE albums SET identity_key = '  ' WHERE id = " + id_text(b));
                      },
                      0, 0, 0, 2},
        LeftAloneCase{"directories_differing_only_in_case_are_two_albums",
                      [](IdentityFragmentsTest& t) {
                        t.fragment({.title = "Blue", .artist = t.artist("A"), .directory = "/music/Blue"});
                        t.fragment({.title = "Blue", .artist = t.artist("B"), .directory = "/music/blue"});
                      },
                      0, 0, 0, 2},
        LeftAloneCase{"different_titles_in_one_folder_are_two_albums",
                      [](IdentityFragmentsTest& t) {
                        t.fragment({.title = "Blue", .artist = t.artist("A")});
                        t.fragment({.title = "Blue II", .artist = t.artist("B")});
                      },
                      0, 0, 0, 2},
        LeftAloneCase{"missing_tracks_place_no_album",
                      [](IdentityFragmentsTest& t) {
                        t.fragment({.title = "Blue", .artist = t.artist("A")});
                        const auto b = t.fragment({.title = "Blue", .artist = t.artist("B")});
                        t.run("UPDATE tracks SET status = 'missing' WHERE album_id = " + id_text(b));
                      },
                      0, 0, 0, 2},
        LeftAloneCase{"a_winner_without_album_artist_is_left_alone",
                      [](IdentityFragmentsTest& t) {
                        t.fragment({.title = "Blue"});
                        t.fragment({.title = "Blue", .artist = t.artist("B"), .tracks = 4});
                      },
                      1, 0, 0, 2},
        LeftAloneCase{"two_user_edits_and_an_unedited_other_artist_are_left_alone",
                      [](IdentityFragmentsTest& t) {
                        const auto a = t.artist("A");
                        t.fragment({.title = "Blue", .artist = a, .user_edited = true});
                        t.fragment({.title = "Blue", .artist = a, .tracks = 2, .user_edited = true});
                        t.fragment({.title = "Blue", .artist = t.artist("C"), .tracks = 9});
                      },
                      1, 0, 0, 3},
        LeftAloneCase{"two_user_edits_and_unedited_members_of_the_same_artist_merge",
                      [](IdentityFragmentsTest& t) {
                        const auto a = t.artist("A");
                        t.fragment({.title = "Blue", .artist = a, .user_edited = true});
                        t.fragment({.title = "Blue", .artist = a, .tracks = 2, .user_edited = true});
                        t.fragment({.title = "Blue", .artist = a, .tracks = 9});
                      },
                      1, 1, 2, 1},
        // The album spread over two folders is merged away by the first group, which leaves the
        // second group a single album to skip.
        LeftAloneCase{"an_album_merged_by_an_earlier_group_shrinks_the_later_one",
                      [](IdentityFragmentsTest& t) {
                        const auto spread = t.fragment({.title = "Blue", .artist = t.artist("A"),
                                                        .directory = "/music/d1"});
                        t.track(spread, {.number = 2}, "/music/d2/spread.flac");
                        t.fragment({.title = "Blue", .artist = t.artist("B"), .tracks = 3,
                                    .directory = "/music/d1"});
                        t.fragment({.title = "Blue", .artist = t.artist("C"), .directory = "/music/d2"});
                      },
                      2, 1, 1, 2}),
    [](const ::testing::TestParamInfo<LeftAloneCase>& info) { return info.param.name; });

TEST_F(IdentityFragmentsTest, opening_a_catalogue_with_albums_runs_a_pending_fragment_migration) {
  fragment({.title = "Blue", .artist = artist("A"), .tracks = 2});
  fragment({.title = "Blue", .artist = artist("B")});
  run("DELETE FROM schema_migrations WHERE version = '027_repair_identity_fragments'");
  library_.reset();
  testing::EventRecorder events;
  auto reopened = LocalLibrary::open(testing::config_in(dir_.path()));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  library_.emplace(std::move(*reopened));

  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(count("SELECT track_count FROM albums"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = "
                  "'027_repair_identity_fragments'"),
            1);
  const auto done = events.with_message_prefix("[migration] identity fragment repair complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("fragments_before"), "1");
  EXPECT_EQ(done[0].field("groups_merged"), "1");
  EXPECT_EQ(done[0].field("albums_collapsed"), "1");
}

}  // namespace
}  // namespace corvane::local::scanner::identity_fragments
