// The play wire's OpenHome Playlist client: its actions reach the playlist's control URL
// under the Playlist service type, and none is sent once the play is cancelled.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderers/upnp/play_wire.hpp"

namespace corvane::play_wire {
namespace {

struct SentRequest {
  std::string url;
  std::string service_type;
  std::string action;
  std::string arguments;
};

PlayWire recording_wire(std::vector<SentRequest>& sent) {
  PlayWire wire = PlayWire::real();
  wire.send = [&sent](const std::string& url, std::string_view service_type, std::string_view action,
                      std::string_view arguments, const Cancellation&) -> Result<std::string> {
    sent.push_back({url, std::string(service_type), std::string(action), std::string(arguments)});
    return std::string("<ok/>");
  };
  return wire;
}

TEST(PlayWireOpenHome, playlist_actions_go_to_the_playlist_url_under_its_service_type) {
  std::vector<SentRequest> sent;
  const auto wire = recording_wire(sent);
  const std::string playlist_url = "http://192.168.1.40:49152/Playlist/control";
  ASSERT_TRUE(wire.openhome_playlist(playlist_url).seek_second_absolute(61));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, playlist_url);
  EXPECT_EQ(sent[0].service_type, "urn:av-openhome-org:service:Playlist:1");
  EXPECT_EQ(sent[0].action, "SeekSecondAbsolute");
  EXPECT_EQ(sent[0].arguments, "<Value>61</Value>");
}

TEST(PlayWireOpenHome, a_cancelled_wire_sends_no_playlist_action) {
  std::vector<SentRequest> sent;
  const auto wire = recording_wire(sent);
  const auto client = wire.openhome_playlist("http://192.168.1.40:49152/Playlist/control");
  wire.cancellation->cancel();
  const auto stopped = client.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kHttpCancelledText);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace corvane::play_wire
