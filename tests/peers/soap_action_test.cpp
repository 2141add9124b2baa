// UPnP control actions over real HTTP: against the fake renderer (values round-trip escaped
// once, faults come back classified) and against peers that misbehave at the HTTP level.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::soap {
namespace {

constexpr const char* kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";

// Failed actions write diagnostic events under the home folder; keep them out of the real one.
class SoapActionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/corvane-soap-test-XXXXXX";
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

  static nlohmann::json status_of(const std::string& base) {
    const auto answer = HttpClient().get(base + "/status");
    if (!answer) return {};
    return nlohmann::json::parse(answer->body, nullptr, false);
  }

  static inline std::optional<std::string> saved_home_;
  static inline std::string temp_home_;
};

TEST_F(SoapActionTest, uri_and_metadata_with_markup_characters_reach_the_renderer_unchanged) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp"});
  ASSERT_FALSE(renderer.location().empty());
  const auto base = base_of(renderer);
  const std::string uri = "http://127.0.0.1:9/stream/Björk & \"Friends\" <live> 'ü'.flac?a=1&token=x";
  // The title names the fault words; a success answer echoing them is still a success.
  const std::string metadata =
      R"(<DIDL-Lite><item><dc:title>errorCode &amp; UPnPError</dc:title></item></DIDL-Lite>)";
  const auto set = soap_action(base + "/AVTransport/control", kAvTransport, "SetAVTransportURI",
                               build_argument_xml({{"InstanceID", "0"}, {"CurrentURI", uri},
                                                   {"CurrentURIMetaData", metadata}}));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_NE(set->find("SetAVTransportURIResponse"), std::string::npos);
  EXPECT_EQ(status_of(base).value("current_uri", ""), uri);
}

TEST_F(SoapActionTest, renderer_fault_fails_with_its_status_and_classifies_as_upnp_fault) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--fault", "Play=701", "--fault", "GetVolume=501"});
  ASSERT_FALSE(renderer.location().empty());
  const auto base = base_of(renderer);

  const auto play = soap_action(base + "/AVTransport/control", kAvTransport, "Play",
                                build_argument_xml({{"InstanceID", "0"}, {"Speed", "1"}}));
  ASSERT_FALSE(play);
  EXPECT_TRUE(play.error().message.starts_with("SOAP error 500 Internal Server Error: <?xml")) << play.error().message;
  EXPECT_EQ(classify_playback_error(play.error().message), PlaybackErrorClass::UpnpFault);
  const auto fields = parse_upnp_fault_fields(soap_error_response_body(play.error().message));
  EXPECT_EQ(fields.error_code, "701");
  EXPECT_EQ(fields.error_description, "Action failed on request");

  const auto volume = soap_action(base + "/RenderingControl/control", "urn:schemas-upnp-org:service:RenderingControl:1",
                                  "GetVolume", build_argument_xml({{"InstanceID", "0"}, {"Channel", "Master"}}));
  ASSERT_FALSE(volume);
  EXPECT_TRUE(volume.error().message.starts_with("SOAP error 500 ")) << volume.error().message;

  const auto info = soap_action(base + "/AVTransport/control", kAvTransport, "GetTransportInfo",
                                build_argument_xml({{"InstanceID", "0"}}));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(extract_xml_field(*info, "CurrentTransportState"), "NO_MEDIA_PRESENT");
}

TEST_F(SoapActionTest, misbehaving_peers_give_classified_errors) {
  const std::string huge(10 * 1024 * 1024, 'x');
  testing::TinyHttpServer server([&](const std::string& path) -> std::optional<std::string> {
    if (path == "/silent") return std::nullopt;
    if (path == "/empty500") return testing::TinyHttpServer::answer(500, "Internal Server Error", "");
    if (path == "/html500") return testing::TinyHttpServer::answer(500, "Internal Server Error", "<html>no");
    if (path == "/text200") return testing::TinyHttpServer::answer(200, "OK", "plain words, errorCode", "text/plain");
    if (path == "/huge") return testing::TinyHttpServer::answer(200, "OK", huge);
    if (path == "/moved") {
      return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n";
    }
    return testing::TinyHttpServer::answer(404, "Not Found", "");
  });
  ASSERT_TRUE(server.listening());
  const auto call = [&](const std::string& path) {
    return soap_action(server.base() + path, kAvTransport, "Stop", "<InstanceID>0</InstanceID>");
  };

  const auto started = std::chrono::steady_clock::now();
  const auto silent = call("/silent");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(silent);
  EXPECT_EQ(classify_playback_error(silent.error().message), PlaybackErrorClass::Transient) << silent.error().message;
  EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().message;
  EXPECT_LT(waited, std::chrono::seconds(6));

  const auto empty = call("/empty500");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "SOAP error 500 Internal Server Error: ");
  EXPECT_EQ(classify_playback_error(empty.error().message), PlaybackErrorClass::SoapFault);

  const auto html = call("/html500");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message, "SOAP error 500 Internal Server Error: <html>no");

  // Not a fault element, so the body goes back to the caller, whose field look-ups find nothing.
  const auto text = call("/text200");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "plain words, errorCode");

  const auto large = call("/huge");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "response body too large");

  const auto moved = call("/moved");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message.starts_with("SOAP error 302 Found: ")) << moved.error().message;

  const auto refused = soap_action("http://127.0.0.1:9/ctl", kAvTransport, "Stop", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(classify_playback_error(refused.error().message), PlaybackErrorClass::Transient) << refused.error().message;

  const auto invalid = soap_action("not a url", kAvTransport, "Stop", "");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(classify_playback_error(invalid.error().message), PlaybackErrorClass::Transient) << invalid.error().message;
}

}  // namespace
}  // namespace corvane::soap
