// The OpenHome playlist client against the fake renderer's OpenHome face: one track replaces
// the playlist and plays, values survive the trip escaped exactly once, and failures come back
// as the SOAP action's texts. GetProtocolInfo over real HTTP is here too.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "renderers/openhome/openhome_playlist.hpp"
#include "upnp/soap/action.hpp"
#include "renderers/upnp/get_protocol_info.hpp"
#include "upnp/soap/parsing.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::openhome {
namespace {

struct ListedTrack {
  std::string id;
  std::string uri;
  std::string metadata;
};

// Failed actions write diagnostic events under the home folder; keep them out of the real one.
class OpenHomePlaylistTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/corvane-openhome-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp_home_ = pattern;
    ::setenv("HOME", temp_home_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(temp_home_, ignored);
  }

  static std::string base_of(const FakeRendererProcess& renderer) {
    const auto location = renderer.location();
    return location.substr(0, location.find("/description.xml"));
  }

  static nlohmann::json openhome_status(const std::string& base) {
    const auto answer = HttpClient().get(base + "/status");
    if (!answer) return {};
    return nlohmann::json::parse(answer->body, nullptr, false).value("openhome", nlohmann::json::object());
  }

  static std::string playlist_value(const std::string& url, const std::string& action) {
    const auto answer = soap::soap_action(url, kPlaylistServiceType, action, "");
    return answer ? soap::extract_xml_field(*answer, "Value").value_or("<none>") : answer.error().message;
  }

  // ReadList answers with a TrackList document carried as escaped text: decoding the answer
  // and then that document gives the values the renderer stored.
  static std::vector<ListedTrack> read_list(const std::string& url, const std::string& ids) {
    const auto answer = soap::soap_action(url, kPlaylistServiceType, "ReadList", "<IdList>" + ids + "</IdList>");
    EXPECT_TRUE(answer) << answer.error().message;
    if (!answer) return {};
    pugi::xml_document envelope;
    EXPECT_TRUE(envelope.load_string(answer->c_str()));
    const std::string track_list = envelope.select_node("//TrackList").node().text().as_string();
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(track_list.c_str())) << track_list;
    std::vector<ListedTrack> tracks;
    for (const auto entry : document.child("TrackList").children("Entry")) {
      tracks.push_back({entry.child("Id").text().as_string(), entry.child("Uri").text().as_string(),
                        entry.child("Metadata").text().as_string()});
    }
    return tracks;
  }

  static inline std::optional<std::string> saved_home_;
  static inline std::string temp_home_;
};

TEST_F(OpenHomePlaylistTest, single_track_replaces_the_playlist_and_values_round_trip_escaped_once) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--openhome"});
  ASSERT_FALSE(renderer.location().empty());
  const auto url = base_of(renderer) + "/Playlist/control";

  const std::string first_uri = "http://127.0.0.1:9/stream/s1/tok/first.flac";
  ASSERT_TRUE(play_single_track(url, first_uri, ""));
  const auto first_id = playlist_value(url, "Id");

  const std::string uri = "http://127.0.0.1:9/stream/s2/tok/Björk & \"Friends\" <live> 'ü'.flac?a=1&token=x";
  const std::string metadata =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<item id=\"1\"><dc:title>Café &quot;Live&quot; &lt;Side A&gt; &amp; B&apos;s</dc:title>"
      "<res protocolInfo=\"http-get:*:audio/flac:*\">http://127.0.0.1:9/stream/s2/tok/x.flac?a=1&amp;token=x</res>"
      "</item></DIDL-Lite>";
  const auto played = play_single_track(url, uri, metadata);
  ASSERT_TRUE(played) << played.error().message;

  const auto id = playlist_value(url, "Id");
  EXPECT_NE(id, first_id);
  EXPECT_EQ(playlist_value(url, "TransportState"), "Playing");
  const auto tracks = read_list(url, first_id + " " + id);
  ASSERT_EQ(tracks.size(), 1u) << "DeleteAll must have removed the first track";
  EXPECT_EQ(tracks[0].id, id);
  EXPECT_EQ(tracks[0].uri, uri);
  EXPECT_EQ(tracks[0].metadata, metadata);

  const auto status = openhome_status(base_of(renderer));
  EXPECT_EQ(status.value("track_count", -1), 1);
  EXPECT_EQ(status.value("current_uri", ""), uri);
}

TEST_F(OpenHomePlaylistTest, stop_play_and_seek_drive_the_transport) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--openhome"});
  ASSERT_FALSE(renderer.location().empty());
  const auto url = base_of(renderer) + "/Playlist/control";
  ASSERT_TRUE(play_single_track(url, "http://127.0.0.1:9/a.flac", ""));

  ASSERT_TRUE(playlist_seek_second(url, 0));
  ASSERT_TRUE(playlist_seek_second(url, 4294967295u));
  ASSERT_TRUE(playlist_stop(url));
  EXPECT_EQ(playlist_value(url, "TransportState"), "Stopped");
  // A stopped renderer refuses a seek; the fault comes back as the action's error text.
  const auto refused = playlist_seek_second(url, 10);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("SOAP error 500 Internal Server Error: ")) << refused.error().message;
  ASSERT_TRUE(playlist_play(url));
  EXPECT_EQ(playlist_value(url, "TransportState"), "Playing");

  const auto unknown = playlist_seek_id(url, 999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(soap::parse_upnp_fault_fields(soap::soap_error_response_body(unknown.error().message)).error_code, "800");
}

TEST_F(OpenHomePlaylistTest, each_step_arrives_at_the_playlist_control_as_its_own_action_and_arguments) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--openhome"});
  ASSERT_FALSE(renderer.location().empty());
  const auto url = base_of(renderer) + "/Playlist/control";
  ASSERT_TRUE(play_single_track(url, "http://127.0.0.1:9/a.flac?x=1&y=2", ""));
  ASSERT_TRUE(playlist_seek_second(url, 5));
  ASSERT_TRUE(playlist_stop(url));

  struct Arrival {
    std::string action;
    nlohmann::json args;
  };
  // A fresh playlist gives its first track id 1.
  const std::vector<Arrival> expected = {
      {"DeleteAll", nlohmann::json::object()},
      {"Insert", {{"AfterId", "0"}, {"Metadata", ""}, {"Uri", "http://127.0.0.1:9/a.flac?x=1&y=2"}}},
      {"SeekId", {{"Value", "1"}}},
      {"Play", nlohmann::json::object()},
      {"SeekSecondAbsolute", {{"Value", "5"}}},
      {"Stop", nlohmann::json::object()},
  };
  const auto arrivals = renderer.events("action");
  ASSERT_EQ(arrivals.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(expected[index].action);
    EXPECT_EQ(arrivals[index].value("path", ""), "/Playlist/control");
    EXPECT_EQ(arrivals[index].value("action", ""), expected[index].action);
    EXPECT_EQ(arrivals[index]["args"], expected[index].args);
  }
}

TEST_F(OpenHomePlaylistTest, a_failed_step_ends_the_sequence_with_its_error_unchanged) {
  struct Case {
    std::string failing_action;
    std::string expected_state;
    int expected_track_count;
  };
  for (const auto& [action, state, track_count] :
       std::vector<Case>{{"DeleteAll", "Playing", 1}, {"Insert", "Stopped", 0}, {"SeekId", "Stopped", 1}}) {
    FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--openhome", "--fault", action + "=800"});
    ASSERT_FALSE(renderer.location().empty());
    const auto url = base_of(renderer) + "/Playlist/control";
    // A track already playing shows whether a failed DeleteAll stopped the sequence early.
    if (action == "DeleteAll") {
      ASSERT_TRUE(playlist_insert(url, 0, "http://127.0.0.1:9/old.flac", ""));
      ASSERT_TRUE(playlist_play(url));
    }
    const auto played = play_single_track(url, "http://127.0.0.1:9/new.flac", "");
    ASSERT_FALSE(played) << action;
    EXPECT_TRUE(played.error().message.starts_with("SOAP error 500 Internal Server Error: <?xml")) << action;
    EXPECT_EQ(soap::classify_playback_error(played.error().message), soap::PlaybackErrorClass::UpnpFault) << action;
    const auto status = openhome_status(base_of(renderer));
    EXPECT_EQ(status.value("transport_state", ""), state) << action;
    EXPECT_EQ(status.value("track_count", -1), track_count) << action;
  }
}

TEST_F(OpenHomePlaylistTest, description_lists_the_openhome_services_only_when_enabled) {
  for (const bool openhome : {true, false}) {
    std::vector<std::string> arguments = {"--bind", "127.0.0.1", "--no-ssdp"};
    if (openhome) arguments.push_back("--openhome");
    FakeRendererProcess renderer(arguments);
    ASSERT_FALSE(renderer.location().empty());
    const auto description = HttpClient().get(renderer.location());
    ASSERT_TRUE(description);
    for (const std::string service : {"Product", "Playlist", "Info", "Time", "Volume"}) {
      const auto type = "urn:av-openhome-org:service:" + service + ":1";
      EXPECT_EQ(description->body.find(type) != std::string::npos, openhome) << service;
      const auto scpd = HttpClient().get(base_of(renderer) + "/" + service + "/scpd.xml");
      ASSERT_TRUE(scpd);
      EXPECT_EQ(scpd->status == 200, openhome) << service;
    }
  }
}

class GetProtocolInfoTest : public OpenHomePlaylistTest {};

TEST_F(GetProtocolInfoTest, gives_the_configured_sink_list) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--sink",
                                "http-get:*:audio/flac:*,http-get:*:audio/L16;rate=44100;channels=2:*"});
  ASSERT_FALSE(renderer.location().empty());
  const auto base = base_of(renderer);
  const auto sinks = soap::get_protocol_info(base + "/ConnectionManager/control");
  ASSERT_TRUE(sinks) << sinks.error().message;
  EXPECT_EQ(*sinks, (std::vector<std::string>{"http-get:*:audio/flac:*", "http-get:*:audio/L16;rate=44100;channels=2:*"}));
}

TEST_F(GetProtocolInfoTest, passes_failures_on_unchanged) {
  const std::string fault_body =
      R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
      R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError>)"
      R"(<errorCode>401</errorCode><errorDescription>Invalid Action</errorDescription></UPnPError></detail>)"
      R"(</s:Fault></s:Body></s:Envelope>)";
  testing::TinyHttpServer server([&](const std::string& path) -> std::optional<std::string> {
    if (path == "/fault500") return testing::TinyHttpServer::answer(500, "Internal Server Error", fault_body);
    if (path == "/fault200") return testing::TinyHttpServer::answer(200, "OK", fault_body);
    if (path == "/nosink") return testing::TinyHttpServer::answer(200, "OK", "<Envelope><Sink/></Envelope>");
    return testing::TinyHttpServer::answer(404, "Not Found", "");
  });
  ASSERT_TRUE(server.listening());

  const auto http_fault = soap::get_protocol_info(server.base() + "/fault500");
  ASSERT_FALSE(http_fault);
  EXPECT_EQ(http_fault.error().message, "SOAP error 500 Internal Server Error: " + fault_body);
  const auto upnp_fault = soap::get_protocol_info(server.base() + "/fault200");
  ASSERT_FALSE(upnp_fault);
  EXPECT_EQ(upnp_fault.error().message, "UPnP error: " + fault_body);
  const auto empty = soap::get_protocol_info(server.base() + "/nosink");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace corvane::openhome
