#include "playback/boundary_machine.hpp"
#include "transport/boundary_sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "model/device_profile_table.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::boundary_machine {
namespace {

TEST(BoundaryMachine, one_claim_per_track_session_and_a_reset_opens_the_next) {
  discovery_test::text_log_path();
  auto text = discovery_test::watch_text_log();
  BoundarySessions sessions;
  EXPECT_TRUE(sessions.try_claim_boundary_advance("never-reset", "device-end-signal"));
  EXPECT_FALSE(sessions.try_claim_boundary_advance("never-reset", "stopped-wall-clock"));
  EXPECT_EQ(text.lines_with("[BoundaryMachine] suppressed duplicate boundary advance renderer=never-reset "
                            "source=stopped-wall-clock session=1")
                .size(),
            1u);
  sessions.reset_boundary_session("never-reset");
  EXPECT_TRUE(sessions.try_claim_boundary_advance("never-reset", "device-end-signal"));

  sessions.reset_boundary_session("racing");
  std::atomic<int> wins{0};
  std::vector<std::thread> claimers;
  for (int i = 0; i < 8; ++i) {
    claimers.emplace_back([&] {
      if (sessions.try_claim_boundary_advance("racing", "stall-watchdog")) ++wins;
    });
  }
  for (auto& claimer : claimers) claimer.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(BoundaryMachine, families_and_stream_rejecting_devices) {
  struct Case {
    const char* state;
    const char* manufacturer;
    const char* model;
    const char* model_number;
    BoundaryFamily family;
    bool rejecting;
  };
  const Case cases[] = {
      {"STOPPED", "LINKPLAY technology INC.", "Anything", "", BoundaryFamily::StreamRejected, true},
      {"TRANSITIONING", "Linkplay Technology Inc.", "WiiM Mini", "", BoundaryFamily::TransitioningLoader, true},
      {"STOPPED", "Acme", "WiiM Ultra", "", BoundaryFamily::PlainAdvance, false},
      {"STOPPED", "Denon", "Denon Home 350", "", BoundaryFamily::StreamRejected, true},
      {"STOPPED", "Denon", "AVR-X3800H", "", BoundaryFamily::PlainAdvance, false},
      {"STOPPED", "Bang & Olufsen", "BeoPlay A9 mk4", "", BoundaryFamily::StreamRejected, true},
      {"PLAYING", "Matrix", "TT-1", "TT-1", BoundaryFamily::TimerPositionLag, false},
      // The family is told by maker and model alone, as the boundary watch knows the device.
      {"TRANSITIONING", "Other", "X", "tt-1 rev2", BoundaryFamily::TransitioningLoader, false},
      {"TRANSITIONING", "Other", "TT-1 rev2", "", BoundaryFamily::TimerPositionLag, false},
      {"PLAYING", "Yamaha", "WXAD-10", "", BoundaryFamily::PlainAdvance, false},
  };
  for (const auto& test : cases) {
    const auto profile = device_profile::match_device_profile({test.manufacturer, test.model, test.model_number, ""});
    EXPECT_EQ(classify_boundary_family(test.state, profile), test.family)
        << test.manufacturer << " " << test.model;
    EXPECT_EQ(is_stream_rejected_manufacturer(test.manufacturer, test.model, test.model_number), test.rejecting)
        << test.manufacturer << " " << test.model;
  }
}

TEST(BoundaryMachine, fixtures_by_model_number_then_triple_then_maker) {
  const std::regex snapshot("m[0-9a-f]{16}");
  for (const auto& fixture : stream_rejected_fixtures()) {
    if (fixture.snapshot_id) {
      EXPECT_TRUE(std::regex_match(std::string(*fixture.snapshot_id), snapshot));
    }
  }
  EXPECT_FALSE(stream_rejected_fixtures()[3].snapshot_id);
  const auto third = stream_rejected_fixtures()[2];
  EXPECT_EQ(stream_rejected_fixture_for("x", "y", std::string(third.model_number))->label, third.label);
  EXPECT_EQ(stream_rejected_fixture_for("Acme", "WiiM Ultra", "")->label, stream_rejected_fixtures()[1].label);
  EXPECT_EQ(stream_rejected_fixture_for("linkplay technology inc.", "Audio Pro C10", "")->label,
            stream_rejected_fixtures()[0].label);
  EXPECT_FALSE(stream_rejected_fixture_for("Sonos", "One", "S18"));
  EXPECT_TRUE(device_triple_matches_fixture("", "", "", "", "", ""));
}

TEST(BoundaryMachine, rejection_errors_and_reissue_deferral) {
  EXPECT_TRUE(is_stream_rejected_error("play failed: device_error: renderer rejected stream (STOPPED)"));
  EXPECT_TRUE(is_stream_rejected_error("device_error: renderer never confirmed PLAYING"));
  EXPECT_FALSE(is_stream_rejected_error("DEVICE_ERROR: renderer rejected stream"));
  EXPECT_TRUE(should_defer_reissue_while_transitioning("TRANSITIONING", 7999));
  EXPECT_FALSE(should_defer_reissue_while_transitioning("TRANSITIONING", 8000));
  EXPECT_FALSE(should_defer_reissue_while_transitioning("PLAYING", 10));
}

TEST(BoundaryMachine, stream_rejected_beacon_names_the_fixture_and_the_fetch) {
  discovery_test::text_log_path();
  auto text = discovery_test::watch_text_log();
  auto beacons = discovery_test::watch_diagnostic_log();
  const nlohmann::json fetch = {{"bytes_sent", 0}};
  const auto profile = device_profile::match_device_profile({"Linkplay Technology Inc.", "WiiM Pro Plus", "Kitchen", ""});
  emit_stream_rejected_beacon("r-wiim", "Kitchen", profile, "STOPPED",
                              "WildcardProtocolProxied", "device_error: renderer rejected stream", &fetch);
  EXPECT_EQ(text.lines_with("[BoundaryMachine] stream_rejected family=StreamRejected renderer=r-wiim state=STOPPED "
                            "strategy=WildcardProtocolProxied")
                .size(),
            1u);
  const auto lines = beacons.lines_with("\"stream_rejected\"");
  ASSERT_EQ(lines.size(), 1u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["level"], "warn");
  EXPECT_EQ(event["cat"], "transport");
  EXPECT_EQ(event["data"]["fixture_device_label"], stream_rejected_fixtures()[0].label);
  EXPECT_EQ(event["data"]["snapshot_id"], *stream_rejected_fixtures()[0].snapshot_id);
  EXPECT_EQ(event["data"]["renderer_fetch"], fetch);
  EXPECT_EQ(event["data"]["strategy"], "WildcardProtocolProxied");
}

}  // namespace
}  // namespace corvane::boundary_machine
