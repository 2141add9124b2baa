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
