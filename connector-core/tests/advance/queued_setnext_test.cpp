#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport/gapless_coverage.hpp"
#include "state/device_guidance.hpp"
#include "advance/setnext_boundary.hpp"

namespace corvane {
namespace {

TEST(QueuedSetNext, nothing_is_queued_without_a_next_uri) {
  renderer::Renderer r{};
  r.queued_next_title.emplace("T");
  EXPECT_EQ(setnext_boundary::queued_setnext_from(r), std::nullopt);
  r.queued_next_uri = "";
  EXPECT_EQ(setnext_boundary::queued_setnext_from(r), std::nullopt);
}

TEST(QueuedSetNext, rebuild_applies_the_fallbacks) {
  renderer::Renderer r{};
  r.queued_next_uri.emplace("http://proxy/stream/2");
  r.queued_next_source_uri = "";
  auto queued = setnext_boundary::queued_setnext_from(r);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->track_uri, "http://proxy/stream/2");
  EXPECT_EQ(queued->album, "");
  EXPECT_EQ(queued->track_param_code, 6u);
  EXPECT_EQ(queued->duration_secs, 0u);
  EXPECT_EQ(queued->artist, std::nullopt);

  r.queued_next_source_uri = "/music/b.flac";
  r.queued_next_title = "B";
  r.queued_next_text_a = "Artist";
  r.queued_next_text_b = "Album";
  r.queued_next_text_c = "http://art";
  r.queued_next_number_a = 0;
  r.queued_next_number_b = 241;
  queued = setnext_boundary::queued_setnext_from(r);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, (setnext_boundary::QueuedSetNext{"/music/b.flac", "http://proxy/stream/2", "B",
                                                      "Artist", "Album", "http://art", 0, 241}));
}

TEST(GaplessCoverage, unseen_renderer_has_zero_counters_in_key_order) {
  gapless_coverage::GaplessCoverage coverage;
  const gapless_coverage::CoverageCounts counts = coverage.snapshot("never-seen");
  EXPECT_EQ(counts, gapless_coverage::CoverageCounts{});
  EXPECT_EQ(gapless_coverage::to_json(gapless_coverage::CoverageCounts{1, 2, 3}).dump(),
            R"({"gapless":1,"handoff":2,"gap":3})");
}

TEST(IntelligenceCache, copies_of_the_handle_share_one_map) {
  const intelligence::IntelligenceCache cache = intelligence::new_intelligence_cache();
  const intelligence::IntelligenceCache copy = cache;
  copy->answers.lock()->emplace("10.0.0.5", std::nullopt);
  EXPECT_EQ(cache->answers.lock()->count("10.0.0.5"), 1u);
  EXPECT_TRUE(intelligence::new_intelligence_cache()->answers.lock()->empty());
}

}  // namespace
}  // namespace corvane
