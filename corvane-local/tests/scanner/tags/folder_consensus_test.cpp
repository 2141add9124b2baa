#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-local/scanner/tags/folder_consensus.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "support/test_support.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr const char* kTimeoutMessage = "folder tag snapshot wait timed out — using partial folder view";

TrackTags file_tags(std::vector<std::string> artists, std::optional<std::string> album_artist = std::nullopt,
                    bool is_compilation = false) {
  TrackTags tags;
  tags.album = "Album";
  tags.artists = std::move(artists);
  tags.album_artist = std::move(album_artist);
  tags.is_compilation = is_compilation;
  return tags;
}

struct Outcome {
  std::optional<std::string> album_artist;
  bool is_compilation = false;
  bool is_synthetic = false;
  std::vector<std::string> artists;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << o.album_artist.value_or("<none>") << (o.is_compilation ? " comp" : "") << (o.is_synthetic ? " synth" : "")
       << " [";
  for (const auto& a : o.artists) *out << a << ";";
  *out << "]";
}

Outcome outcome_of(const TrackTags& tags) {
  return {tags.album_artist, tags.is_compilation, tags.album_artist_is_synthetic, tags.artists};
}

// Registers and snapshots every sibling, then decides for `target` (the last file of the list).
Outcome decide_in_folder(const std::vector<TrackTags>& siblings, TrackTags target) {
  FolderGate gate;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    const std::string path = "/m/dir/" + std::to_string(i) + ".flac";
    gate.register_walked_audio_file(path);
    gate.store_folder_tag_snapshot(path, siblings[i]);
  }
  const std::string path = "/m/dir/" + std::to_string(siblings.size()) + ".flac";
  gate.register_walked_audio_file(path);
  gate.store_folder_tag_snapshot(path, target);
  apply_folder_album_consensus(gate, target, path);
  return outcome_of(target);
}

TEST(FolderAlbumConsensus, DecisionsFollowTheDirectorysSnapshots) {
  const std::string va = "Various Artists";
  struct Case {
    const char* name;
    std::vector<TrackTags> siblings;
    TrackTags target;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"a real album artist is left alone beside a compilation", {file_tags({"B"}, std::nullopt, true)},
       file_tags({"A"}, "Real"), {"Real", false, false, {"A"}}},
      {"one shared artist becomes the synthetic album artist", {file_tags({"A"}), file_tags({"A"})}, file_tags({"A"}),
       {"A", false, true, {"A"}}},
      {"three artists of one title make a compilation", {file_tags({"A"}), file_tags({"B"})}, file_tags({"C"}),
       {va, true, true, {"C"}}},
      {"two artists tie and leave the tags alone", {file_tags({"A"})}, file_tags({"B"}), {std::nullopt, false, false, {"B"}}},
      {"the dominant candidate wins", {file_tags({"A"}), file_tags({"A"})}, file_tags({"B"}), {"A", false, true, {"B"}}},
      {"a tie at the top gives no decision", {file_tags({"A"}), file_tags({"A"}), file_tags({"B"})}, file_tags({"B"}),
       {std::nullopt, false, false, {"B"}}},
      {"one compilation flag makes every undecided file a compilation", {file_tags({"A"}, std::nullopt, true)},
       file_tags({"B"}), {va, true, true, {"B"}}},
      {"a various-artists album artist needs a decision", {file_tags({"A"})}, file_tags({"B"}, "VA"),
       {va, true, true, {"B"}}},
      {"a synthetic album artist is decided again", {file_tags({"A"}), file_tags({"A"})},
       [] { auto t = file_tags({"B"}, "B"); t.album_artist_is_synthetic = true; return t; }(),
       {"A", false, true, {"B"}}},
      {"a placeholder artist list takes the decided artist", {file_tags({"A"}), file_tags({"A"})},
       file_tags({"Unknown Artist"}), {"A", false, true, {"A"}}},
      {"a near-placeholder artist is a real name", {file_tags({"A"}), file_tags({"A"})},
       file_tags({" Unknown Artist"}), {"A", false, true, {" Unknown Artist"}}},
      {"another title's artists do not count towards a compilation",
       [] {
         auto b = file_tags({"B"}, "A");
         b.album = "Other";
         auto c = file_tags({"C"}, "A");
         c.album = "Other";
         return std::vector<TrackTags>{b, c};
       }(),
       file_tags({"D"}), {"A", false, true, {"D"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_in_folder(c.siblings, c.target), c.expected);
  }
}

TEST(FolderAlbumConsensus, DirectoryOutsideTheWalkDecidesFromTheFileAlone) {
  FolderGate gate;
  testing::EventRecorder events;
  TrackTags tags = file_tags({"Solo"});
  gate.store_folder_tag_snapshot("/elsewhere/1.flac", tags);
  apply_folder_album_consensus(gate, tags, "/elsewhere/1.flac");
  EXPECT_EQ(outcome_of(tags), (Outcome{"Solo", false, true, {"Solo"}}));
  EXPECT_EQ(events.count(kTimeoutMessage), 0u);
}

TEST(FolderAlbumConsensus, MissingSiblingSnapshotBoundsTheWaitAndTheDecisionIsCached) {
  FolderGate gate;
  testing::EventRecorder events;
  for (const char* path : {"/m/w/1.flac", "/m/w/2.flac", "/m/w/3.flac"}) gate.register_walked_audio_file(path);
  gate.store_folder_tag_snapshot("/m/w/1.flac", file_tags({"A"}));
  gate.store_folder_tag_snapshot("/m/w/2.flac", file_tags({"A"}));
  TrackTags first = file_tags({"A"});
  apply_folder_album_consensus(gate, first, "/m/w/1.flac");
  EXPECT_EQ(first.album_artist, "A");
  const auto timeouts = events.with_message_prefix("folder tag snapshot wait timed out");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].field("paths"), "3");
  EXPECT_GE(std::stoll(timeouts[0].field("waited_ms")), 3000);

  // The late sibling's snapshot no longer changes the cached answer, and nobody waits again.
  gate.store_folder_tag_snapshot("/m/w/3.flac", file_tags({"B"}, std::nullopt, true));
  gate.register_walked_audio_file("/m/w/4.flac");
  TrackTags late = file_tags({"C"});
  apply_folder_album_consensus(gate, late, "/m/w/4.flac");
  EXPECT_EQ(outcome_of(late), (Outcome{"A", false, true, {"C"}}));
  EXPECT_EQ(events.with_message_prefix("folder tag snapshot wait timed out").size(), 1u);

  // A re-read of one album never waits, whatever the walk registered.
  gate.reset_folder_consensus_cache();
  for (const char* path : {"/m/w/1.flac", "/m/w/2.flac"}) gate.register_walked_audio_file(path);
  gate.store_folder_tag_snapshot("/m/w/1.flac", file_tags({"A"}));
  {
    FolderSnapshotWaitSkip skip(gate);
    TrackTags reread = file_tags({"A"});
    apply_folder_album_consensus(gate, reread, "/m/w/1.flac");
    EXPECT_EQ(reread.album_artist, "A");
  }
  EXPECT_FALSE(gate.snapshot_wait_skipped());
  EXPECT_EQ(events.with_message_prefix("folder tag snapshot wait timed out").size(), 1u);
}

}  // namespace
}  // namespace corvane::local::scanner::tags
