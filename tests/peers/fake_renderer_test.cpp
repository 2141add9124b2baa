// The fake renderer against our own client code: its description parses, its SOAP answers,
// it fetches the stream it is given, and it answers M-SEARCH on a namespace's multicast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp_description.hpp"

namespace corvane {
namespace {

std::string soap_call(const std::string& base, const std::string& service, const std::string& path,
                      const std::string& action, const std::string& arguments, int* status = nullptr) {
  const auto body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                    "<u:" + action + " xmlns:u=\"" + service + "\">" + arguments + "</u:" + action +
                    "></s:Body></s:Envelope>";
  const auto answer = HttpClient().post(base + path, body,
                                        {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                         {"SOAPACTION", "\"" + service + "#" + action + "\""}});
  if (!answer) return "transport error: " + answer.error().message;
  if (status) *status = answer->status;
  return answer->body;
}

TEST(FakeRenderer, description_parses_and_control_answers_over_loopback) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Test Kitchen & Bath",
                                "--manufacturer", "Linn Products Ltd", "--openhome", "--no-set-next",
                                "--sink", "http-get:*:audio/flac:*,http-get:*:audio/L16;rate=44100;channels=2:*",
                                "--fault", "Seek=710"});
  const auto location = renderer.location();
  ASSERT_FALSE(location.empty());
  const auto base = location.substr(0, location.find("/description.xml"));

  const auto fetched = HttpClient().get(location);
  ASSERT_TRUE(fetched) << fetched.error().message;
  const auto parsed = upnp_description::parse_upnp_description(fetched->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->friendly_name, "Test Kitchen & Bath");
  EXPECT_EQ(parsed->udn, "6a1f1c7e-2d3b-4e8a-9f00-00000000fa4e");
  EXPECT_EQ(parsed->avtransport_control_url, "/AVTransport/control");
  EXPECT_EQ(parsed->openhome_playlist_control_url, "/Playlist/control");
  EXPECT_EQ(parsed->icon_url, "/icon-120.png");
  ASSERT_TRUE(parsed->openhome_services.volume);

  const auto scpd = HttpClient().get(base + upnp_description::avtransport_scpd_relative_url(fetched->body));
  ASSERT_TRUE(scpd);
  EXPECT_EQ(scpd->body.find("SetNextAVTransportURI"), std::string::npos);

  const std::string cm = "urn:schemas-upnp-org:service:ConnectionManager:1";
  EXPECT_NE(soap_call(base, cm, "/ConnectionManager/control", "GetProtocolInfo", "")
                .find("<Sink>http-get:*:audio/flac:*,http-get:*:audio/L16;rate=44100;channels=2:*</Sink>"),
            std::string::npos);

  // The stream it is given is really fetched: here its own description.
  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  int status = 0;
  soap_call(base, avt, "/AVTransport/control", "SetAVTransportURI",
            "<InstanceID>0</InstanceID><CurrentURI>" + location + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>",
            &status);
  EXPECT_EQ(status, 200);
  soap_call(base, avt, "/AVTransport/control", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(soap_call(base, avt, "/AVTransport/control", "GetTransportInfo", "<InstanceID>0</InstanceID>")
                .find("<CurrentTransportState>PLAYING</CurrentTransportState>"),
            std::string::npos);
  std::string renderer_status;
  for (int attempt = 0; attempt < 50; ++attempt) {
    renderer_status = HttpClient().get(base + "/status")->body;
    if (renderer_status.find("\"bytes_fetched\":" + std::to_string(fetched->body.size())) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(renderer_status.find("\"bytes_fetched\":" + std::to_string(fetched->body.size())), std::string::npos)
      << renderer_status;

  const auto fault = soap_call(base, avt, "/AVTransport/control", "Seek",
                               "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>0:00:10</Target>", &status);
  EXPECT_EQ(status, 500);
  EXPECT_NE(fault.find("<errorCode>710</errorCode>"), std::string::npos);
}

TEST(FakeRenderer, json_config_sets_identity_set_next_and_faults) {
  char directory[] = "/tmp/corvane-fake-renderer-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string config_path = std::string(directory) + "/renderer.json";
  {
    std::FILE* file = std::fopen(config_path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(R"({"name": "Json Den", "udn": "json-udn-1", "model": "J1", "set-next": true, "openhome": false,
                  "sink": ["http-get:*:audio/mpeg:*"], "faults": {"Play": 701}})", file);
    std::fclose(file);
  }
  FakeRendererProcess renderer({"--config", config_path, "--bind", "127.0.0.1", "--no-ssdp"});
  std::remove(config_path.c_str());
  ::rmdir(directory);
  const auto location = renderer.location();
  ASSERT_FALSE(location.empty());
  const auto base = location.substr(0, location.find("/description.xml"));
  const auto fetched = HttpClient().get(location);
  ASSERT_TRUE(fetched);
  const auto parsed = upnp_description::parse_upnp_description(fetched->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->friendly_name, "Json Den");
  EXPECT_EQ(parsed->udn, "json-udn-1");
  EXPECT_EQ(parsed->model_name, "J1");
  EXPECT_TRUE(parsed->openhome_playlist_control_url.empty());
  EXPECT_NE(HttpClient().get(base + "/AVTransport/scpd.xml")->body.find("<name>SetNextAVTransportURI</name>"),
            std::string::npos);
  int status = 0;
  const auto fault = soap_call(base, "urn:schemas-upnp-org:service:AVTransport:1", "/AVTransport/control", "Play",
                               "<InstanceID>0</InstanceID><Speed>1</Speed>", &status);
  EXPECT_EQ(status, 500);
  EXPECT_NE(fault.find("<errorCode>701</errorCode>"), std::string::npos);
}

std::string transport_state(const std::string& base) {
  const auto answer = soap_call(base, "urn:schemas-upnp-org:service:AVTransport:1", "/AVTransport/control",
                                "GetTransportInfo", "<InstanceID>0</InstanceID>");
  const auto start = answer.find("<CurrentTransportState>");
  if (start == std::string::npos) return answer;
  const auto from = start + std::string_view("<CurrentTransportState>").size();
  return answer.substr(from, answer.find('<', from) - from);
}

template <typename Predicate>
bool wait_for(Predicate done) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(FakeRenderer, logs_each_action_on_arrival_and_each_fetch_with_its_bytes) {
  const std::string track(300 * 1024, 'a');
  testing::TinyHttpServer origin([&](const std::string& path) -> std::optional<std::string> {
    if (path != "/track.flac") return testing::TinyHttpServer::answer(404, "Not Found", "");
    return testing::TinyHttpServer::answer(200, "OK", track);
  });
  ASSERT_TRUE(origin.listening());
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--model-number", "WiiM Pro Plus-4F2A",
                                "--fetch-range", "bytes=0-", "--fail-first", "SetAVTransportURI=2",
                                "--delay", "Stop=300"});
  const auto base = renderer.base_url();
  ASSERT_FALSE(base.empty());
  const auto description = HttpClient().get(renderer.location());
  ASSERT_TRUE(description);
  EXPECT_NE(description->body.find("<modelNumber>WiiM Pro Plus-4F2A</modelNumber>"), std::string::npos);

  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  const auto before_stop = std::chrono::steady_clock::now();
  soap_call(base, avt, "/AVTransport/control", "Stop", "<InstanceID>0</InstanceID>");
  const std::string set_uri = "<InstanceID>0</InstanceID><CurrentURI>" + origin.base() +
                              "/track.flac</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>";
  std::vector<int> statuses;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int status = 0;
    soap_call(base, avt, "/AVTransport/control", "SetAVTransportURI", set_uri, &status);
    statuses.push_back(status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 200}));
  soap_call(base, avt, "/AVTransport/control", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  EXPECT_EQ(transport_state(base), "PLAYING");
  ASSERT_TRUE(wait_for([&] { return !renderer.events("fetch_end").empty(); }));

  // The Stop is logged when it arrived, not when its delayed answer left.
  const auto stops = renderer.actions("Stop");
  ASSERT_EQ(stops.size(), 1u);
  const auto stop_arrival = std::chrono::milliseconds(stops[0]["mono_ms"].get<std::int64_t>());
  EXPECT_LT(stop_arrival - before_stop.time_since_epoch(), std::chrono::milliseconds(250));
  const auto sets = renderer.actions("SetAVTransportURI");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2]["service"], "AVTransport");
  EXPECT_EQ(sets[2]["args"]["CurrentURI"], origin.base() + "/track.flac");
  EXPECT_EQ(sets[2]["args"]["CurrentURIMetaData"], "<DIDL-Lite/>");
  std::vector<int> answered;
  for (const auto& answer : renderer.events("answer")) {
    if (answer["action"] == "SetAVTransportURI") answered.push_back(answer["status"].get<int>());
  }
  EXPECT_EQ(answered, (std::vector<int>{500, 500, 200}));

  const auto starts = renderer.events("fetch_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["url"], origin.base() + "/track.flac");
  EXPECT_EQ(starts[0]["range"], "bytes=0-");
  EXPECT_EQ(starts[0]["status"], 200);
  const auto ends = renderer.events("fetch_end");
  EXPECT_EQ(ends[0]["bytes"], track.size());
  EXPECT_EQ(ends[0]["error"], "");
  EXPECT_GT(ends[0]["seq"].get<int>(), sets[2]["seq"].get<int>());
}

TEST(FakeRenderer, never_play_keeps_transitioning_while_the_stream_is_fetched) {
  const std::string track(64 * 1024, 'b');
  testing::TinyHttpServer origin([&](const std::string&) -> std::optional<std::string> {
    return testing::TinyHttpServer::answer(200, "OK", track);
  });
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--never-play"});
  const auto base = renderer.base_url();
  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  soap_call(base, avt, "/AVTransport/control", "SetAVTransportURI",
            "<InstanceID>0</InstanceID><CurrentURI>" + origin.base() + "/t.flac</CurrentURI><CurrentURIMetaData/>");
  for (int play = 0; play < 2; ++play) {
    soap_call(base, avt, "/AVTransport/control", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
    EXPECT_EQ(transport_state(base), "TRANSITIONING");
  }
  ASSERT_TRUE(wait_for([&] { return renderer.events("fetch_end").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(transport_state(base), "TRANSITIONING");
  EXPECT_EQ(renderer.events("fetch_end").back()["bytes"], track.size());
}

TEST(FakeRenderer, openhome_only_renderer_has_no_avtransport_and_plays_by_seek_id) {
  const std::string track(100 * 1024, 'c');
  testing::TinyHttpServer origin([&](const std::string&) -> std::optional<std::string> {
    return testing::TinyHttpServer::answer(200, "OK", track);
  });
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--openhome-only", "--name", "Linn Klimax",
                                "--manufacturer", "Linn Products Ltd", "--model", "Klimax DSM"});
  const auto base = renderer.base_url();
  const auto fetched = HttpClient().get(renderer.location());
  ASSERT_TRUE(fetched);
  const auto parsed = upnp_description::parse_upnp_description(fetched->body);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->avtransport_control_url.empty());
  EXPECT_EQ(parsed->openhome_playlist_control_url, "/Playlist/control");
  EXPECT_EQ(parsed->manufacturer, "Linn Products Ltd");
  EXPECT_EQ(HttpClient().get(base + "/AVTransport/scpd.xml")->status, 404);
  int status = 0;
  soap_call(base, "urn:schemas-upnp-org:service:AVTransport:1", "/AVTransport/control", "Play",
            "<InstanceID>0</InstanceID><Speed>1</Speed>", &status);
  EXPECT_EQ(status, 404);

  const std::string playlist = "urn:av-openhome-org:service:Playlist:1";
  soap_call(base, playlist, "/Playlist/control", "DeleteAll", "");
  const auto inserted = soap_call(base, playlist, "/Playlist/control", "Insert",
                                  "<AfterId>0</AfterId><Uri>" + origin.base() + "/t.flac</Uri><Metadata></Metadata>");
  ASSERT_NE(inserted.find("<NewId>1</NewId>"), std::string::npos) << inserted;
  soap_call(base, playlist, "/Playlist/control", "SeekId", "<Value>1</Value>");
  EXPECT_NE(soap_call(base, playlist, "/Playlist/control", "TransportState", "").find("<Value>Playing</Value>"),
            std::string::npos);
  ASSERT_TRUE(wait_for([&] { return !renderer.events("fetch_end").empty(); }));
  EXPECT_EQ(renderer.events("fetch_end")[0]["bytes"], track.size());
  std::vector<std::string> order;
  for (const auto& action : renderer.events("action")) order.push_back(action["action"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Play", "DeleteAll", "Insert", "SeekId", "TransportState"}));

  // Set at run time: the next track start never reaches Playing.
  ASSERT_EQ(HttpClient().post(base + "/fake/behaviour", "never-play=true\n")->status, 200);
  soap_call(base, playlist, "/Playlist/control", "SeekId", "<Value>1</Value>");
  EXPECT_NE(soap_call(base, playlist, "/Playlist/control", "TransportState", "").find("<Value>Buffering</Value>"),
            std::string::npos);
}

TEST(FakeRenderer, answers_msearch_inside_a_network_namespace) {
  testing::NetnsSandbox sandbox("fake-renderer", {"10.77.0.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    FakeRendererProcess renderer({"--bind", "10.77.0.1", "--name", "Namespace Renderer"});
    ASSERT_EQ(renderer.location().rfind("http://10.77.0.1:", 0), 0u) << renderer.location();

    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    timeval timeout{0, 200000};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
        "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
    std::string answer;
    sockaddr_in from{};
    for (int attempt = 0; attempt < 15 && answer.empty(); ++attempt) {
      ::sendto(probe, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      char buffer[2048];
      socklen_t from_size = sizeof from;
      const auto size = ::recvfrom(probe, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (size > 0) answer.assign(buffer, static_cast<std::size_t>(size));
    }
    ::close(probe);
    ASSERT_FALSE(answer.empty());
    char source[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    EXPECT_STREQ(source, "10.77.0.1");
    EXPECT_EQ(upnp::extract_header(answer, "ST"), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(upnp::extract_header(answer, "LOCATION"), renderer.location());

    const auto description = HttpClient().get(renderer.location());
    ASSERT_TRUE(description) << description.error().message;
    const auto parsed = upnp_description::parse_upnp_description(description->body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->friendly_name, "Namespace Renderer");
  });
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A track the fake learns the length of from its DIDL (the body is no audio).
std::string set_uri_arguments(const std::string& tag, const std::string& uri, const std::string& duration) {
  return "<InstanceID>0</InstanceID><" + tag + ">" + uri + "</" + tag + "><" + tag +
         "MetaData>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;res duration=&quot;" + duration +
         "&quot;&gt;x&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</" + tag + "MetaData>";
}

std::int64_t instant(const nlohmann::json& event) { return event["at_mono_ms"].get<std::int64_t>(); }

TEST(FakeRendererClock, start_latency_gapless_move_with_prefetch_and_a_stop_with_the_next_track_loaded) {
  const std::string body(32 * 1024, 'c');
  testing::TinyHttpServer origin([&](const std::string&) -> std::optional<std::string> {
    return testing::TinyHttpServer::answer(200, "OK", body);
  });
  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  for (const std::string mode : {"gapless", "load-stop"}) {
    SCOPED_TRACE(mode);
    FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--start-latency-ms", "400", "--prefetch-ms",
                                  "1000", "--next-mode", mode});
    const auto base = renderer.base_url();
    soap_call(base, avt, "/AVTransport/control", "SetAVTransportURI",
              set_uri_arguments("CurrentURI", origin.base() + "/one", "0:00:02"));
    soap_call(base, avt, "/AVTransport/control", "SetNextAVTransportURI",
              set_uri_arguments("NextURI", origin.base() + "/two", "0:00:02"));
    soap_call(base, avt, "/AVTransport/control", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
    EXPECT_EQ(transport_state(base), "PLAYING");  // at once; heard 400 ms later
    ASSERT_TRUE(wait_for([&] { return !renderer.events("track_end").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto plays = renderer.events("play");
    const auto starts = renderer.events("track_start");
    const auto ends = renderer.events("track_end");
    ASSERT_EQ(plays.size(), 1u);
    ASSERT_GE(starts.size(), 1u);
    EXPECT_NEAR(static_cast<double>(instant(starts[0]) - instant(plays[0])), 400.0, 30.0);
    EXPECT_NEAR(static_cast<double>(instant(ends[0]) - instant(starts[0])), 2000.0, 30.0);
    // The queued track was fetched about a second before the end.
    bool prefetched = false;
    for (const auto& fetch : renderer.events("fetch_start")) {
      if (fetch.value("url", "") == origin.base() + "/two" && fetch["mono_ms"].get<std::int64_t>() < instant(ends[0])) {
        prefetched = true;
      }
    }
    EXPECT_TRUE(prefetched);
    if (mode == "gapless") {
      ASSERT_EQ(starts.size(), 2u);
      EXPECT_EQ(starts[1]["uri"], origin.base() + "/two");
      EXPECT_EQ(instant(starts[1]), instant(ends[0]));
      EXPECT_EQ(transport_state(base), "PLAYING");
    } else {
      EXPECT_EQ(starts.size(), 1u);
      EXPECT_EQ(transport_state(base), "STOPPED");
      EXPECT_NE(soap_call(base, avt, "/AVTransport/control", "GetPositionInfo", "<InstanceID>0</InstanceID>")
                    .find(origin.base() + "/two"),
                std::string::npos);
      soap_call(base, avt, "/AVTransport/control", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
      ASSERT_TRUE(wait_for([&] { return renderer.events("track_start").size() == 2; }));
      EXPECT_EQ(renderer.events("track_start")[1]["uri"], origin.base() + "/two");
    }
  }
}

TEST(FakeRendererClock, a_freeze_near_the_end_holds_the_position_while_playing) {
  const std::string body(8 * 1024, 'd');
  testing::TinyHttpServer origin([&](const std::string&) -> std::optional<std::string> {
    return testing::TinyHttpServer::answer(200, "OK", body);
  });
  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--freeze-near-end-ms", "200"});
  const auto base = renderer.base_url();
  soap_call(base, avt, "/AVTransport/control", "SetAVTransportURI",
            set_uri_arguments("CurrentURI", origin.base() + "/one", "0:00:02"));
  soap_call(base, avt, "/AVTransport/control", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  ASSERT_TRUE(wait_for([&] { return !renderer.events("frozen_near_end").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(transport_state(base), "PLAYING");
  EXPECT_TRUE(renderer.events("track_end").empty());
  EXPECT_NE(soap_call(base, avt, "/AVTransport/control", "GetPositionInfo", "<InstanceID>0</InstanceID>")
                .find("<RelTime>0:00:01</RelTime>"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
