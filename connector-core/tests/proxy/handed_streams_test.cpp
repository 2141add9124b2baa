#include "proxy/handed_streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::proxy {
namespace {

std::string url_of(const std::string& session) { return "http://192.0.2.1:8790/stream/" + session + "/t0k3n/1800000000"; }

// Each step hands a renderer a URL; the sessions replaced after it.
TEST(HandedStreams, a_session_is_replaced_once_no_renderer_was_last_handed_it) {
  HandedStreams handed;
  const struct {
    const char* renderer;
    std::string url;
    std::vector<std::string> replaced;
  } steps[] = {
      {"kitchen", url_of("a"), {}},
      // Another rung of the same play.
      {"kitchen", url_of("a"), {}},
      {"kitchen", url_of("b"), {"a"}},
      // The origin's own URL, on the direct rung.
      {"kitchen", "http://192.0.2.9:9999/own.flac", {"a", "b"}},
      // One download for a group: replaced when its last zone moves on.
      {"kitchen", url_of("g"), {"a", "b"}},
      {"study", url_of("g"), {"a", "b"}},
      {"kitchen", url_of("c"), {"a", "b"}},
      {"study", url_of("d"), {"a", "b", "g"}},
      // Handed again, served again.
      {"study", url_of("a"), {"b", "g", "d"}},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++step);
    handed.hand(s.renderer, s.url);
    for (const char* session : {"a", "b", "c", "d", "g"}) {
      const bool expected = std::find(s.replaced.begin(), s.replaced.end(), session) != s.replaced.end();
      EXPECT_EQ(handed.is_replaced(session), expected) << session;
    }
  }
}

TEST(HandedStreams, only_the_latest_replaced_sessions_are_kept) {
  HandedStreams handed;
  const std::size_t handed_count = HandedStreams::kReplacedCapacity + 2;
  for (std::size_t i = 0; i < handed_count; ++i) handed.hand("kitchen", url_of("s" + std::to_string(i)));
  EXPECT_FALSE(handed.is_replaced("s0"));
  EXPECT_TRUE(handed.is_replaced("s1"));
  EXPECT_TRUE(handed.is_replaced("s" + std::to_string(handed_count - 2)));
  EXPECT_FALSE(handed.is_replaced("s" + std::to_string(handed_count - 1)));
}

}  // namespace
}  // namespace corvane::proxy
