// Renderer probing against the fake renderer: a LOCATION becomes a complete record over
// loopback, a stalled description costs only its time limit, and inside a namespace a
// unicast M-SEARCH finds the renderer while a renderer advertising another host is ignored.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "support/netns_sandbox.hpp"
#include "discovery/description_fetch.hpp"
#include "upnp/unicast_msearch.hpp"

namespace corvane {
namespace {

// GetProtocolInfo is a real SOAP call here, written out apart from the UPnP driver's.
class PlainSoapSinkProbe final : public upnp::SinkProtocolProbe {
 public:
  Result<std::vector<std::string>> get_protocol_info(const std::string& url,
                                                     const upnp::Cancellation& cancel) const override {
    const std::string service = "urn:schemas-upnp-org:service:ConnectionManager:1";
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = url;
    request.total_timeout = std::chrono::seconds(3);
    request.cancellation = cancel;
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", "\"" + service + "#GetProtocolInfo\""}};
    request.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<s:Body><u:GetProtocolInfo xmlns:u=\"" + service + "\"/></s:Body></s:Envelope>";
    auto answer = HttpClient().send(std::move(request));
    if (!answer) return std::move(answer).error();
    const auto start = answer->body.find("<Sink>");
    const auto end = answer->body.find("</Sink>");
    std::vector<std::string> sink;
    if (start == std::string::npos || end == std::string::npos) return sink;
    std::string list = answer->body.substr(start + 6, end - start - 6);
    for (std::size_t from = 0; from <= list.size();) {
      const auto comma = std::min(list.find(',', from), list.size());
      if (comma > from) sink.push_back(list.substr(from, comma - from));
      from = comma + 1;
    }
    return sink;
  }
};

// No RAAT device here: no port is found, and a volume read would succeed.
class AbsentRaatProbe final : public upnp::RaatProbe {
 public:
  std::optional<std::uint16_t> discover_raat_port(const std::string&, const upnp::Cancellation&) const override {
    return std::nullopt;
  }
  Status probe_raat_volume(const std::string&, std::uint16_t, const upnp::Cancellation&) const override { return {}; }
  bool load_script_rejected_invalid_code_signature(std::string_view) const override { return false; }
  void note_invalid_code_signature_host(const std::string&) const override {}
};

upnp::RendererProbes test_services() {
  upnp::RendererProbes probes;
  probes.register_sink_protocol_probe(std::make_shared<PlainSoapSinkProbe>());
  probes.register_raat_probe(std::make_shared<AbsentRaatProbe>());
  return probes;
}

TEST(RendererProbe, fake_renderer_becomes_a_complete_record_over_loopback) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Probe Kitchen", "--openhome",
                                "--manufacturer", "Linn Products Ltd", "--no-set-next", "--sink",
                                "http-get:*:audio/flac:*,http-get:*:audio/L16;rate=44100;channels=2:*"});
  const auto location = renderer.location();
  ASSERT_FALSE(location.empty());
  const auto base = location.substr(0, location.find("/description.xml"));
  upnp::DescriptionFetchContext context;
  context.services = test_services();
  const auto record = upnp::fetch_renderer_description(location, context);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->name, "Probe Kitchen");
  EXPECT_EQ(record->ip, "127.0.0.1");
  EXPECT_EQ(record->control_url, base + "/AVTransport/control");
  EXPECT_EQ(record->openhome_playlist_url, base + "/Playlist/control");
  EXPECT_EQ(record->transport_type, "openhome");  // a Linn player goes through OpenHome
  EXPECT_EQ(record->sink_protocols,
            (std::vector<std::string>{"http-get:*:audio/flac:*", "http-get:*:audio/L16;rate=44100;channels=2:*"}));
  ASSERT_TRUE(record->caps);
  EXPECT_FALSE(record->avt_supports_set_next);
  EXPECT_EQ(record->icon_url, base + "/icon-120.png");

  FakeRendererProcess gapless({"--bind", "127.0.0.1", "--no-ssdp", "--set-next"});
  const auto with_set_next = upnp::fetch_renderer_description(gapless.location(), context);
  ASSERT_TRUE(with_set_next) << with_set_next.error().message;
  EXPECT_TRUE(with_set_next->avt_supports_set_next);
}

TEST(RendererProbe, a_stalled_description_does_not_stall_the_caller) {
  FakeRendererProcess renderer({"--bind", "127.0.0.1", "--no-ssdp", "--description-delay-ms", "30000"});
  ASSERT_FALSE(renderer.location().empty());
  upnp::DescriptionFetchContext context;
  context.services = test_services();
  int recorded = 0;
  context.rejections = [&](std::string_view, std::string_view) { ++recorded; };
  const auto start = std::chrono::steady_clock::now();
  const auto record = upnp::fetch_renderer_description(renderer.location(), context);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message.rfind("Description fetch failed (timeout=2s): ", 0), 0u) << record.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(recorded, 1);
  // A limit that did not bound the request would wait out the request's own 2 s time-out (the
  // message above). The limit is short, so that ending well before that is the limit's doing
  // however late a busy machine runs the call.
  const auto limited_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(upnp::fetch_renderer_description_within(renderer.location(), std::chrono::milliseconds(100), context));
  EXPECT_LT(std::chrono::steady_clock::now() - limited_start, std::chrono::milliseconds(1500));
  EXPECT_EQ(recorded, 1);
}

TEST(RendererProbe, unicast_search_finds_the_renderer_and_ignores_a_foreign_location) {
  testing::NetnsSandbox sandbox("probe", {"10.77.0.1/24", "10.77.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    FakeRendererProcess honest({"--bind", "10.77.0.1", "--name", "Honest"});
    ASSERT_FALSE(honest.location().empty());
    upnp::UnicastSearchTiming timing;
    timing.answer_window = std::chrono::milliseconds(1500);
    const auto locations = upnp::unicast_msearch_locations("10.77.0.1", upnp::kMediaRendererSearchTarget, timing);
    ASSERT_EQ(locations, std::vector<std::string>{honest.location()});
    upnp::DescriptionFetchContext context;
    context.services = test_services();
    const auto record = upnp::fetch_renderer_description(locations.front(), context);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->name, "Honest");
    EXPECT_EQ(record->ip, "10.77.0.1");
  });
  sandbox.run([] {
    // Answers from 10.77.0.2 but names 10.77.0.1 in its LOCATION.
    FakeRendererProcess liar({"--bind", "10.77.0.2", "--advertise", "10.77.0.1", "--name", "Liar"});
    ASSERT_FALSE(liar.location().empty());
    upnp::UnicastSearchTiming timing;
    timing.answer_window = std::chrono::milliseconds(1500);
    EXPECT_TRUE(upnp::unicast_msearch_locations("10.77.0.2", upnp::kMediaRendererSearchTarget, timing).empty());
    // The liar did answer: the empty list is the refusal, not silence.
    const std::string location = liar.location();
    const auto port_at = location.find(':', location.find("//") + 2);
    const auto path_at = location.find('/', port_at);
    const std::string status_url =
        "http://10.77.0.2" + location.substr(port_at, path_at - port_at) + "/status";
    const auto status = HttpClient().get(status_url);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->body.find("\"search_answers\":0"), std::string::npos) << status->body;
  });
}

}  // namespace
}  // namespace corvane
