#include "diagnostics/disposable_remote.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::disposable_remote {
namespace {

using namespace std::chrono_literals;

struct SnapshotCase {
  const char* name;
  bool playing;
  bool anchored;
  std::chrono::milliseconds since_anchor;
  std::uint64_t anchor_position_ms;
  std::uint64_t stored_position_ms;
  std::uint64_t duration_ms;
  std::uint64_t expected_position_ms;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(EngineSessionSnapshot, a_playing_session_runs_on_from_its_anchor_capped_at_a_known_duration) {
  const SnapshotCase cases[] = {
      {"capped at the duration", true, true, 10s, 5'000, 0, 12'000, 12'000},
      {"within the track", true, true, 2s, 5'000, 0, 12'000, 7'000},
      {"unknown duration is no cap", true, true, 10s, 5'000, 0, 0, 15'000},
      {"paused keeps its position", false, true, 10s, 5'000, 3'000, 12'000, 3'000},
      {"no anchor keeps its position", true, false, 10s, 5'000, 4'000, 12'000, 4'000},
      {"the sum saturates", true, true, 10s, kMax - 1, 0, 0, kMax},
  };
  const auto now = std::chrono::steady_clock::now();
  EngineSessions sessions;
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSession session;
    session.track_id = "t1";
    session.playing = c.playing;
    session.position_ms = c.stored_position_ms;
    session.duration_ms = c.duration_ms;
    sessions.record(session, c.anchored ? std::optional(now - c.since_anchor) : std::nullopt, c.anchor_position_ms);
    const auto snapshot = sessions.snapshot(now);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->position_ms, c.expected_position_ms);
  }
}

TEST(EngineSessionSnapshot, an_empty_or_cleared_store_has_no_session_to_reattach) {
  EngineSessions sessions;
  EXPECT_FALSE(sessions.snapshot());
  EXPECT_FALSE(sessions.reattach_midplay());
  EngineSession stored;
  stored.track_id = "t1";
  sessions.record(stored, std::nullopt, 0);
  EXPECT_TRUE(sessions.reattach_midplay());
  sessions.clear();
  EXPECT_FALSE(sessions.reattach_midplay());
}

TEST(EngineSessionSnapshot, the_page_gets_the_session_keys_in_their_order) {
  EngineSession session;
  session.queue = {{"q1", "First"}};
  const auto json = to_json(session);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"track_id", "title", "artist", "position_ms", "duration_ms", "queue",
                                            "renderer_id", "generation", "playing"}));
  EXPECT_EQ(json["queue"].dump(), R"([{"id":"q1","title":"First"}])");
}

}  // namespace
}  // namespace corvane::disposable_remote
