// One play per renderer at a time, by generation, kept by the program that armed it.
#include <gtest/gtest.h>

#include "playback/play_uri_guards.hpp"

namespace corvane::play_uri_guards {
namespace {

TEST(PlayUriGuards, a_new_uri_supersedes_the_running_play_and_the_same_uri_joins_it) {
  PlayUriGuards guards;
  const auto first = guards.arm_play_uri_inflight("r1", "http://h/a");
  ASSERT_TRUE(first.play);
  EXPECT_FALSE(first.joins_running);
  EXPECT_TRUE(guards.is_current(*first.play));

  const auto joined = guards.arm_play_uri_inflight("r1", "http://h/a");
  EXPECT_TRUE(joined.joins_running);
  EXPECT_EQ(joined.play, first.play);

  const auto other_renderer = guards.arm_play_uri_inflight("r2", "http://h/a");
  EXPECT_FALSE(other_renderer.joins_running);
  EXPECT_FALSE(other_renderer.superseded);

  const auto second = guards.arm_play_uri_inflight("r1", "http://h/b");
  EXPECT_EQ(second.superseded, first.play);
  EXPECT_TRUE(first.play->cancellation()->is_cancelled());
  EXPECT_FALSE(guards.is_current(*first.play));
  EXPECT_TRUE(guards.is_current(*second.play));
  EXPECT_TRUE(guards.is_current(*other_renderer.play));

  // Retiring the superseded play leaves the newer one the renderer's latest.
  guards.clear_play_uri_guards(first.play, fail(std::string("superseded")));
  EXPECT_FALSE(first.play->wait());
  EXPECT_TRUE(guards.is_current(*second.play));
  guards.clear_play_uri_guards(second.play, {});
  EXPECT_TRUE(second.play->wait());
  EXPECT_FALSE(guards.is_current(*second.play));
}

TEST(PlayUriGuards, a_play_that_cannot_share_its_answer_supersedes_even_the_same_uri) {
  PlayUriGuards guards;
  const auto first = guards.arm_superseding_play("r1", "/music/a.flac");
  const auto again = guards.arm_superseding_play("r1", "/music/a.flac");
  EXPECT_FALSE(again.joins_running);
  EXPECT_NE(again.play, first.play);
  EXPECT_EQ(again.superseded, first.play);
  EXPECT_TRUE(first.play->cancellation()->is_cancelled());
  EXPECT_TRUE(guards.is_current(*again.play));
}

TEST(PlayUriGuards, each_program_keeps_its_own_plays_and_play_times) {
  PlayUriGuards one;
  PlayUriGuards other;
  const auto armed = one.arm_play_uri_inflight("r1", "http://h/a");
  one.record_play_ok("r1");
  EXPECT_TRUE(one.last_play_ok("r1").has_value());

  EXPECT_FALSE(other.is_current(*armed.play));
  EXPECT_FALSE(other.last_play_ok("r1").has_value());
  const auto fresh = other.arm_play_uri_inflight("r1", "http://h/a");
  EXPECT_FALSE(fresh.joins_running);
  EXPECT_FALSE(fresh.superseded);
}

}  // namespace
}  // namespace corvane::play_uri_guards
