// The typed service clients send, byte for byte, the actions the play, transport and
// multizone roads spell today: same action names, same argument order, same escaping.
// OpenHome's Playlist has no instance argument.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upnp/avtransport_client.hpp"
#include "upnp/connection_manager_client.hpp"
#include "upnp/openhome_playlist_client.hpp"
#include "upnp/rendering_control_client.hpp"

namespace corvane::upnp {
namespace {

struct SentAction {
  std::string action;
  std::string argument_xml;
};

RunAction recording_into(std::vector<SentAction>& sent) {
  return [&sent](std::string_view action, std::string_view argument_xml) -> Result<std::string> {
    sent.push_back({std::string(action), std::string(argument_xml)});
    return std::string("<ok/>");
  };
}

struct ClientCase {
  std::string name;
  std::function<Result<std::string>(const RunAction&)> call;
  std::string expected_action;
  std::string expected_arguments;
};

const std::vector<ClientCase>& client_cases() {
  static const std::vector<ClientCase> cases = {
      {"set_uri_escapes_the_uri_once_and_keeps_escaped_metadata", [](const RunAction& run) {
         return AvTransportClient(run).set_av_transport_uri("http://h/s?a=1&b=<2>", "&lt;DIDL-Lite&gt;&amp;");
       },
       "SetAVTransportURI",
       "<InstanceID>0</InstanceID><CurrentURI>http://h/s?a=1&amp;b=&lt;2&gt;</CurrentURI>"
       "<CurrentURIMetaData>&lt;DIDL-Lite&gt;&amp;</CurrentURIMetaData>"},
      {"set_uri_with_empty_metadata", [](const RunAction& run) { return AvTransportClient(run).set_av_transport_uri("http://h/s", ""); },
       "SetAVTransportURI",
       "<InstanceID>0</InstanceID><CurrentURI>http://h/s</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"},
      {"set_next_uri", [](const RunAction& run) { return AvTransportClient(run).set_next_av_transport_uri("http://h/n?x='y'", "&quot;"); },
       "SetNextAVTransportURI",
       "<InstanceID>0</InstanceID><NextURI>http://h/n?x=&apos;y&apos;</NextURI><NextURIMetaData>&quot;</NextURIMetaData>"},
      {"clearing_the_next_uri", [](const RunAction& run) { return AvTransportClient(run).set_next_av_transport_uri("", ""); },
       "SetNextAVTransportURI", "<InstanceID>0</InstanceID><NextURI></NextURI><NextURIMetaData></NextURIMetaData>"},
      {"play_at_normal_speed", [](const RunAction& run) { return AvTransportClient(run).play(); },
       "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"},
      {"pause", [](const RunAction& run) { return AvTransportClient(run).pause(); }, "Pause",
       "<InstanceID>0</InstanceID>"},
      {"stop", [](const RunAction& run) { return AvTransportClient(run).stop(); }, "Stop",
       "<InstanceID>0</InstanceID>"},
      {"seek_in_track_time", [](const RunAction& run) { return AvTransportClient(run).seek_rel_time("01:02:03"); }, "Seek",
       "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>01:02:03</Target>"},
      {"transport_info", [](const RunAction& run) { return AvTransportClient(run).get_transport_info(); }, "GetTransportInfo",
       "<InstanceID>0</InstanceID>"},
      {"position_info", [](const RunAction& run) { return AvTransportClient(run).get_position_info(); }, "GetPositionInfo",
       "<InstanceID>0</InstanceID>"},
      {"get_master_volume", [](const RunAction& run) { return RenderingControlClient(run).get_volume(); }, "GetVolume",
       "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
      {"set_master_volume", [](const RunAction& run) { return RenderingControlClient(run).set_volume(37); }, "SetVolume",
       "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>37</DesiredVolume>"},
      {"protocol_info_has_no_arguments", [](const RunAction& run) { return ConnectionManagerClient(run).get_protocol_info(); }, "GetProtocolInfo", ""},
      {"openhome_delete_all", [](const RunAction& run) { return OpenHomePlaylistClient(run).delete_all(); }, "DeleteAll", ""},
      {"openhome_insert_escapes_uri_and_metadata_once_each", [](const RunAction& run) {
         return OpenHomePlaylistClient(run).insert(7, "http://h/s?a=1&b='2'", "<DIDL-Lite>A &amp; B</DIDL-Lite>");
       },
       "Insert",
       "<AfterId>7</AfterId><Uri>http://h/s?a=1&amp;b=&apos;2&apos;</Uri>"
       "<Metadata>&lt;DIDL-Lite&gt;A &amp;amp; B&lt;/DIDL-Lite&gt;</Metadata>"},
      {"openhome_insert_at_the_head_with_empty_metadata", [](const RunAction& run) {
         return OpenHomePlaylistClient(run).insert(0, "http://h/s", "");
       },
       "Insert", "<AfterId>0</AfterId><Uri>http://h/s</Uri><Metadata></Metadata>"},
      {"openhome_seek_id", [](const RunAction& run) { return OpenHomePlaylistClient(run).seek_id(42); }, "SeekId",
       "<Value>42</Value>"},
      {"openhome_seek_to_the_last_second", [](const RunAction& run) {
         return OpenHomePlaylistClient(run).seek_second_absolute(4294967295u);
       },
       "SeekSecondAbsolute", "<Value>4294967295</Value>"},
      {"openhome_play_has_no_speed", [](const RunAction& run) { return OpenHomePlaylistClient(run).play(); }, "Play", ""},
      {"openhome_pause", [](const RunAction& run) { return OpenHomePlaylistClient(run).pause(); }, "Pause", ""},
      {"openhome_stop", [](const RunAction& run) { return OpenHomePlaylistClient(run).stop(); }, "Stop", ""},
  };
  return cases;
}

TEST(ServiceClients, each_action_sends_the_exact_arguments_the_roads_spell) {
  for (const auto& test_case : client_cases()) {
    SCOPED_TRACE(test_case.name);
    std::vector<SentAction> sent;
    ASSERT_TRUE(test_case.call(recording_into(sent)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, test_case.expected_action);
    EXPECT_EQ(sent[0].argument_xml, test_case.expected_arguments);
  }
}

TEST(ServiceClients, a_failed_action_gives_the_senders_error_text_unchanged) {
  const RunAction refusing = [](std::string_view, std::string_view) -> Result<std::string> {
    return fail("SOAP error 500 Internal Server Error: <fault/>");
  };
  auto answer = AvTransportClient(refusing).set_av_transport_uri("http://h/s", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "SOAP error 500 Internal Server Error: <fault/>");
  auto inserted = OpenHomePlaylistClient(refusing).insert(0, "http://h/s", "");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message, "SOAP error 500 Internal Server Error: <fault/>");
}

}  // namespace
}  // namespace corvane::upnp
