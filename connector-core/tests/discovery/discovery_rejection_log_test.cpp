#include "discovery/discovery_rejection_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/discovery_log_capture.hpp"

namespace corvane::discovery_rejection_log {
namespace {

TEST(RejectionClassification, probe_error_texts_map_to_reason_codes_first_match_winning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Description fetch failed (timeout=5s): http://10.0.0.4/d.xml", "description-fetch"},
      {"Description HTTP 404 at http://10.0.0.4/d.xml", "description-fetch"},
      {"upstream said: Description HTTP 500", "other"},
      {"Could not parse UPnP description at http://x/", "description-parse"},
      {"No friendlyName at http://10.0.0.4/d.xml", "friendly-name"},
      {"No UDN at http://10.0.0.4/d.xml", "udn"},
      {"no udn and no friendlyname either", "friendly-name"},
      {"SONOS_BONDED_SATELLITE", "sonos-bonded-satellite"},
      {"No AVTransport or OpenHome Playlist service at http://10.0.0.4/d.xml", "avtransport-service"},
      {"missing OpenHome Playlist", "avtransport-service"},
      {"", "other"},
      {"connection refused", "other"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(classify_renderer_rejection(text), reason) << text;
}

TEST(RejectionFaceKey, identifying_texts_reduce_to_their_host) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://192.168.1.20:49152/description.xml", "192.168.1.20"},
      {"http://speaker.local/desc", "speaker.local"},
      {"http://[fe80::1]:8080/d.xml", "[fe80"},
      {"10.0.0.7", "10.0.0.7"},
      {"10.0.0.7:1400", "10.0.0.7"},
      {"http://a.example://b.example/x", "a.example"},
      {"", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(rejection_face_key(text), key) << text;
}

TEST(RejectionSummary, repeats_of_one_device_count_in_total_but_once_as_a_face) {
  const auto summary = new_shared_summary();
  for (int i = 0; i < 3; ++i) record_renderer_rejection(summary, "udn", "http://10.9.0.1:80/d.xml");
  record_renderer_rejection(nullptr, "udn", "http://10.9.0.1:80/d.xml");
  auto guard = summary->lock();
  EXPECT_EQ(guard->total, 3u);
  EXPECT_EQ(guard->faces.size(), 1u);
  EXPECT_EQ(guard->by_reason.at("udn"), 3u);
}

TEST(RejectionSummary, only_cycles_with_a_newly_rejected_device_write_a_line_and_beacon) {
  const auto text_log = discovery_test::watch_text_log();
  const auto diagnostics = discovery_test::watch_diagnostic_log();
  ReportedFaces reported;

  auto first = new_shared_summary();
  record_renderer_rejection(first, "udn", "http://10.9.1.1/d.xml");
  record_renderer_rejection(first, "udn", "http://10.9.1.1/d.xml");
  for (int i = 0; i < 5; ++i) record_renderer_rejection(first, "other", "http://10.9.1.2/d.xml");
  record_renderer_rejection(first, "description-fetch", "http://10.9.1.3/d.xml");
  record_renderer_rejection(first, "description-fetch", "http://10.9.1.3/d.xml");
  first->lock()->log_cycle_summary("standard", reported);

  // Only devices reported before: nothing at all.
  auto second = new_shared_summary();
  record_renderer_rejection(second, "udn", "http://10.9.1.1/d.xml");
  second->lock()->log_cycle_summary("aggressive", reported);

  // A new device next to an old one: both counted.
  auto third = new_shared_summary();
  record_renderer_rejection(third, "udn", "http://10.9.1.1/d.xml");
  record_renderer_rejection(third, "other", "http://10.9.1.4/d.xml");
  third->lock()->log_cycle_summary("aggressive", reported);

  // Nothing rejected: nothing written, and the empty cycle reports no face.
  new_shared_summary()->lock()->log_cycle_summary("standard", reported);

  const auto lines = text_log.lines_with("renderer_rejected_summary");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[discovery] renderer_rejected_summary cycle=standard total=9 "
                          "other=5 description-fetch=2 udn=2"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("cycle=aggressive total=2 other=1 udn=1"), std::string::npos) << lines[1];

  const auto beacons = diagnostics.lines_with("\"msg\":\"renderer_rejected_summary\"");
  ASSERT_EQ(beacons.size(), 2u);
  EXPECT_NE(beacons[0].find("\"cat\":\"discovery\""), std::string::npos);
  EXPECT_NE(beacons[0].find(
                R"("data":{"by_reason":{"description-fetch":2,"other":5,"udn":2},"cycle":"standard","total":9})"),
            std::string::npos)
      << beacons[0];
}

}  // namespace
}  // namespace corvane::discovery_rejection_log
