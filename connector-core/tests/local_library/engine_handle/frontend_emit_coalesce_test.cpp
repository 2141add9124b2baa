#include "local_library/engine_handle/frontend_emit_coalesce.hpp"

#include <gtest/gtest.h>

namespace corvane::frontend_emit_coalesce {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

nlohmann::json walk(int n) { return {{"phase", "walk"}, {"n", n}}; }

TEST(FrontendEmitCoalescer, BurstWithinASecondKeepsOnlyTheLatestPending) {
  FrontendEmitCoalescer coalescer;
  const auto t0 = Clock::time_point{} + 100s;
  ASSERT_TRUE(coalescer.submit(FrontendStream::WalkHeartbeat, walk(0), t0, false));
  for (int i = 1; i < 10; ++i) {
    EXPECT_FALSE(coalescer.submit(FrontendStream::WalkHeartbeat, walk(i), t0 + i * 20ms, false));
  }
  const auto& slot = coalescer.slots().at(FrontendStream::WalkHeartbeat);
  EXPECT_EQ(slot.coalesced, 9u);
  EXPECT_EQ((*slot.pending)["n"], 9);
  // 1.2 s after the first: out at once, and the held one is discarded rather than sent.
  auto late = coalescer.submit(FrontendStream::WalkHeartbeat, walk(10), t0 + 1200ms, false);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->payload["n"], 10);
  EXPECT_FALSE(coalescer.slots().at(FrontendStream::WalkHeartbeat).pending);
  EXPECT_TRUE(coalescer.flush_all(t0 + 1300ms).empty());
}

TEST(FrontendEmitCoalescer, ExactlyOneSecondLaterIsReleased) {
  FrontendEmitCoalescer coalescer;
  const auto t0 = Clock::time_point{} + 5s;
  ASSERT_TRUE(coalescer.submit(FrontendStream::ScanProgress, walk(0), t0, false));
  EXPECT_FALSE(coalescer.submit(FrontendStream::ScanProgress, walk(1), t0 + 999ms, false));
  EXPECT_TRUE(coalescer.submit(FrontendStream::ScanProgress, walk(2), t0 + 1s, false));
  // A clock that went backwards counts as no time passed.
  EXPECT_FALSE(coalescer.submit(FrontendStream::ScanProgress, walk(3), t0, false));
}

TEST(FrontendEmitCoalescer, FlushReleasesStreamsInFixedOrder) {
  FrontendEmitCoalescer coalescer;
  const auto t0 = Clock::time_point{} + 5s;
  for (auto stream : {FrontendStream::IncrementalMaterialize, FrontendStream::ScanProgress, FrontendStream::WalkHeartbeat}) {
    (void)coalescer.submit(stream, walk(0), t0, false);
    EXPECT_FALSE(coalescer.submit(stream, walk(1), t0 + 10ms, false));
  }
  const auto flushed = coalescer.flush_all(t0 + 20ms);
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(flushed[0].stream, FrontendStream::WalkHeartbeat);
  EXPECT_EQ(flushed[1].stream, FrontendStream::ScanProgress);
  EXPECT_EQ(flushed[2].stream, FrontendStream::IncrementalMaterialize);
  EXPECT_EQ(coalescer.slots().at(FrontendStream::ScanProgress).emitted, 2u);
}

TEST(FrontendEmitCoalescer, TerminalFlushesEveryStreamThenGoesLast) {
  // A handle's coalescer: walk and tag-read payloads held back, then scan_complete.
  PoisonMutex<FrontendEmitCoalescer> held;
  (void)take_live_emits(held, FrontendStream::WalkHeartbeat, walk(0), false);
  (void)take_live_emits(held, FrontendStream::WalkHeartbeat, walk(1), false);
  (void)take_live_emits(held, FrontendStream::ScanProgress, {{"phase", "tag_read"}, {"n", 0}}, false);
  (void)take_live_emits(held, FrontendStream::ScanProgress, {{"phase", "tag_read"}, {"n", 1}}, false);
  const auto out = take_live_emits(held, FrontendStream::ScanProgress, {{"phase", "scan_complete"}}, true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].payload["n"], 1);
  EXPECT_EQ(out[0].stream, FrontendStream::WalkHeartbeat);
  EXPECT_EQ(out[1].payload["phase"], "tag_read");
  EXPECT_EQ(out[2].payload["phase"], "scan_complete");
}

TEST(FrontendEmitCoalescer, ClassifiesScanProgressPhases) {
  struct Case {
    nlohmann::json payload;
    FrontendStream stream;
    bool terminal;
  };
  const Case cases[] = {
      {{{"phase", "walk"}}, FrontendStream::WalkHeartbeat, false},
      {{{"phase", "enumerating"}, {"terminal", true}}, FrontendStream::WalkHeartbeat, true},
      {{{"phase", "reconciling"}}, FrontendStream::WalkHeartbeat, false},
      {{{"phase", "walk_complete"}}, FrontendStream::WalkHeartbeat, true},
      {{{"phase", "error"}}, FrontendStream::ScanProgress, true},
      {{{"phase", "cancelled"}}, FrontendStream::ScanProgress, true},
      {{{"phase", "scan_refused"}}, FrontendStream::ScanProgress, true},
      {{{"phase", "scan_complete"}}, FrontendStream::ScanProgress, true},
      {{{"phase", "tag_read"}, {"terminal", true}}, FrontendStream::ScanProgress, true},
      {{{"phase", "tag_read"}, {"terminal", "yes"}}, FrontendStream::ScanProgress, false},
      {{{"phase", 3}}, FrontendStream::ScanProgress, false},
      {nlohmann::json::object(), FrontendStream::ScanProgress, false},
  };
  for (const auto& c : cases) {
    const auto [stream, terminal] = classify_scan_progress(c.payload);
    EXPECT_EQ(stream, c.stream) << c.payload.dump();
    EXPECT_EQ(terminal, c.terminal) << c.payload.dump();
  }
}

}  // namespace
}  // namespace corvane::frontend_emit_coalesce
