#include "discovery/description_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/asio_runtime.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/soap/scpd.hpp"
#include "support/tiny_http_server.hpp"
#include "discovery/capability_probes.hpp"
#include "discovery/control_url_refresh.hpp"
#include "discovery/description_fetch_asio.hpp"
#include "upnp/lan_peer_checks.hpp"
#include "upnp/url_reference.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::upnp {
namespace {

using testing::TinyHttpServer;
using namespace std::chrono_literals;

struct Service {
  std::string type;
  std::string control;
  std::string scpd = "/scpd.xml";
};

std::string description(const std::string& name, const std::string& manufacturer, const std::vector<Service>& services,
                        const std::string& model = "M1", const std::string& udn = "uuid:dev-1") {
  std::string xml = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                    "<friendlyName>" + name + "</friendlyName><manufacturer>" + manufacturer +
                    "</manufacturer><modelName>" + model + "</modelName><UDN>" + udn + "</UDN><serviceList>";
  for (const auto& service : services) {
    xml += "<service><serviceType>" + service.type + "</serviceType><serviceId>x</serviceId><SCPDURL>" +
           service.scpd + "</SCPDURL><controlURL>" + service.control + "</controlURL><eventSubURL>/ev</eventSubURL>"
           "</service>";
  }
  return xml + "</serviceList></device></root>";
}

const std::string kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kRc = "urn:schemas-upnp-org:service:RenderingControl:1";
const std::string kGrc = "urn:schemas-upnp-org:service:GroupRenderingControl:1";
const std::string kCm = "urn:schemas-upnp-org:service:ConnectionManager:1";
const std::string kOhPlaylist = "urn:av-openhome-org:service:Playlist:1";

const std::string kScpdWithSetNext =
    "<scpd><actionList><action><name>SetAVTransportURI</name></action>"
    "<action><name>SetNextAVTransportURI</name></action></actionList></scpd>";

// Neighbour services of fixed, observable behaviour; each test changes what it needs.
struct FakeNeighbours {
  std::vector<std::string> sink = {"http-get:*:audio/flac:*"};
  bool protocol_info_fails = false;
  std::optional<std::uint16_t> raat_port;
  std::string volume_error;  // empty: the volume read succeeds
  std::atomic<int> raat_searches{0};
  std::atomic<int> protocol_info_calls{0};
  std::vector<std::string> noted_hosts;

  // Without the Sink protocol probe when asked, as a program built without the UPnP driver.
  RendererProbes services(bool with_sink_protocol_probe = true);
};

class FetchTestSinkProbe final : public SinkProtocolProbe {
 public:
  explicit FetchTestSinkProbe(FakeNeighbours& neighbours) : neighbours_(neighbours) {}
  Result<std::vector<std::string>> get_protocol_info(const std::string&, const Cancellation&) const override {
    ++neighbours_.protocol_info_calls;
    if (neighbours_.protocol_info_fails) return fail("error sending request: connection refused");
    return neighbours_.sink;
  }

 private:
  FakeNeighbours& neighbours_;
};

class FetchTestRaatProbe final : public RaatProbe {
 public:
  explicit FetchTestRaatProbe(FakeNeighbours& neighbours) : neighbours_(neighbours) {}
  std::optional<std::uint16_t> discover_raat_port(const std::string&, const Cancellation&) const override {
    ++neighbours_.raat_searches;
    return neighbours_.raat_port;
  }
  Status probe_raat_volume(const std::string&, std::uint16_t, const Cancellation&) const override {
    if (neighbours_.volume_error.empty()) return {};
    return fail(neighbours_.volume_error);
  }
  bool load_script_rejected_invalid_code_signature(std::string_view text) const override {
    return text.find("InvalidCodeSignature") != std::string_view::npos;
  }
  void note_invalid_code_signature_host(const std::string& ip) const override { neighbours_.noted_hosts.push_back(ip); }

 private:
  FakeNeighbours& neighbours_;
};

RendererProbes FakeNeighbours::services(bool with_sink_protocol_probe) {
  RendererProbes probes;
  if (with_sink_protocol_probe) probes.register_sink_protocol_probe(std::make_shared<FetchTestSinkProbe>(*this));
  probes.register_raat_probe(std::make_shared<FetchTestRaatProbe>(*this));
  return probes;
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> rejections;
  RejectionSink sink() {
    return [this](std::string_view message, std::string_view location) {
      std::lock_guard lock(mutex);
      rejections.emplace_back(message, location);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return rejections.size();
  }
};

TEST(UrlReference, absolute_urls_follow_the_description_rules) {
  const std::string base = "http://192.168.1.5:49152/dev/description.xml";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"/AVTransport/control", "http://192.168.1.5:49152/AVTransport/control"},
      {"ctl/avt", "http://192.168.1.5:49152/dev/ctl/avt"},
      {"../x/./y", "http://192.168.1.5:49152/x/y"},
      {"?q=1", "http://192.168.1.5:49152/dev/description.xml?q=1"},
      {"//192.168.1.5:8080/c", "http://192.168.1.5:8080/c"},
      {"http://ODD Host/ctl", "http://ODD Host/ctl"},  // starts with "http": kept byte for byte
      {"HTTP://192.168.1.5/A", "HTTP://192.168.1.5/A"},
      {"with space", ""},
      {"bad%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_absolute_url(c.text, base), c.expected) << c.text;
  EXPECT_EQ(url_host("http://[::1]:80/x"), "::1");
  EXPECT_EQ(url_host("http://user@10.0.0.2:80/x"), "10.0.0.2");
  EXPECT_FALSE(url_host("/relative"));
}

TEST(UrlReference, request_targets_of_address_literals_only) {
  using T = HttpRequestTarget;
  const std::vector<std::pair<std::string, std::optional<T>>> cases = {
      {"http://10.0.0.2:1400/xml/device_description.xml", T{"10.0.0.2", 1400, "10.0.0.2:1400", "/xml/device_description.xml"}},
      {"http://10.0.0.2/d.xml?x=1#frag", T{"10.0.0.2", 80, "10.0.0.2", "/d.xml?x=1"}},
      {"http://10.0.0.2:", T{"10.0.0.2", 80, "10.0.0.2", "/"}},
      {"http://user@10.0.0.2:8080", T{"10.0.0.2", 8080, "10.0.0.2:8080", "/"}},
      {"http://[fe80::1]:49152/d.xml", T{"fe80::1", 49152, "[fe80::1]:49152", "/d.xml"}},
      {"http://printer.local/d.xml", std::nullopt},
      {"http://10.0.0.2:0/d.xml", std::nullopt},
      {"http://10.0.0.2:65536/d.xml", std::nullopt},
      {"http://10.0.0.2:80:81/d.xml", std::nullopt},
      {"http://10.0.0.2:8x/d.xml", std::nullopt},
      {"http://10.0.0.2/d.xml\r\nHost: elsewhere", std::nullopt},
      {"/d.xml", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(http_request_target(url), expected) << url;
}

TEST(LanPeerChecks, only_http_locations_and_urls_of_the_device_itself_pass) {
  EXPECT_TRUE(is_description_location_of("http://192.168.1.5:80/d.xml", "192.168.1.5"));
  EXPECT_FALSE(is_description_location_of("https://192.168.1.5/d.xml", "192.168.1.5"));
  EXPECT_FALSE(is_description_location_of("file:///etc/passwd", "192.168.1.5"));
  EXPECT_FALSE(is_description_location_of("http://127.0.0.1:8888/d.xml", "192.168.1.5"));
  EXPECT_FALSE(is_description_location_of("http://192.168.1.6/d.xml", "192.168.1.5"));
  EXPECT_TRUE(is_description_location_of("http://127.0.0.1:5000/d.xml", "127.0.0.1"));

  const std::string answer = "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.9:1400/d.xml\r\n\r\n";
  EXPECT_EQ(unicast_msearch_answer_location(answer, "10.0.0.9", "10.0.0.9"), "http://10.0.0.9:1400/d.xml");
  EXPECT_FALSE(unicast_msearch_answer_location(answer, "10.0.0.8", "10.0.0.9"));
  EXPECT_FALSE(unicast_msearch_answer_location("HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.7/d.xml\r\n\r\n",
                                               "10.0.0.9", "10.0.0.9"));
}

// The two roads to a record: the blocking fetch, and the one the discovery tasks take on the
// I/O context. Both must give the same records, texts and rejections.
enum class Road { Blocking, Async };

class DescriptionFetch : public ::testing::Test {
 protected:
  Result<renderer::Renderer> fetch(Road road, const std::string& at, const DescriptionFetchContext& c) {
    if (road == Road::Blocking) return fetch_renderer_description(at, c);
    return run_on_runtime<Result<renderer::Renderer>>(fetch_renderer_description_async(runtime_, at, c));
  }
  std::optional<renderer::Renderer> direct_probe(const std::string& at) {
    return run_on_runtime<std::optional<renderer::Renderer>>(direct_description_probe(runtime_, at, context()));
  }
  template <typename T>
  T run_on_runtime(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    runtime::spawn(runtime_, "test-fetch", deliver(std::move(task), done));
    return done.get_future().get();
  }
  template <typename T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::promise<T>& done) {
    done.set_value(co_await std::move(task));
  }

  void serve(std::string xml, std::string scpd = kScpdWithSetNext) {
    description_ = std::move(xml);
    scpd_ = std::move(scpd);
  }
  DescriptionFetchContext context() {
    DescriptionFetchContext c;
    c.rejections = recorded_.sink();
    c.services = neighbours_.services();
    return c;
  }
  std::string location() const { return server_.base() + "/description.xml"; }

  runtime::Runtime runtime_{runtime::Options{.worker_threads = 2, .blocking_threads = 2, .name = "fetch-test"}};
  std::string description_;
  std::string scpd_;
  std::chrono::milliseconds delay_{0};
  FakeNeighbours neighbours_;
  Recorded recorded_;
  TinyHttpServer server_{[this](const std::string& path) -> std::optional<std::string> {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (path == "/description.xml") return TinyHttpServer::answer(200, "OK", description_);
    if (path == "/scpd.xml") return TinyHttpServer::answer(200, "OK", scpd_);
    if (path == "/stall.xml") return std::nullopt;
    if (path == "/huge.xml") return TinyHttpServer::answer(200, "OK", std::string(2 * 1024 * 1024, ' '));
    return TinyHttpServer::answer(404, "Not Found", "");
  }};
};

TEST_F(DescriptionFetch, builds_the_record_with_absolute_urls_probes_and_caps) {
  serve(description("Living Room", "Acme", {{kAvt, "/AVTransport/control"}, {kRc, "rc/control"},
                                            {kCm, "http://127.0.0.1:9/cm"}}));
  for (const Road road : {Road::Blocking, Road::Async}) {
    SCOPED_TRACE(road == Road::Blocking ? "blocking" : "async");
    const auto record = fetch(road, location(), context());
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->id, "dev-1");
    EXPECT_EQ(record->name, "Living Room");
    EXPECT_EQ(record->location, location());
    EXPECT_EQ(record->ip, "127.0.0.1");
    EXPECT_EQ(record->control_url, server_.base() + "/AVTransport/control");
    EXPECT_EQ(record->volume_url, server_.base() + "/rc/control");
    EXPECT_EQ(record->cm_url, "http://127.0.0.1:9/cm");
    EXPECT_EQ(record->transport_type, "upnp");
    EXPECT_TRUE(record->can_play);
    EXPECT_TRUE(record->avt_supports_set_next);
    EXPECT_EQ(record->sink_protocols, neighbours_.sink);
    ASSERT_TRUE(record->caps);
    EXPECT_FALSE(record->is_roon_ready);
    EXPECT_FALSE(record->raat_probed);
    EXPECT_EQ(neighbours_.raat_searches, 0);
    EXPECT_EQ(recorded_.count(), 0u);
  }
}

TEST_F(DescriptionFetch, urls_naming_another_host_are_dropped) {
  serve(description("Hostile", "Acme", {{kAvt, "http://192.0.2.10/avt"}, {kRc, "/rc"}, {kCm, "http://192.0.2.10/cm"}}));
  const auto record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->control_url, "");
  EXPECT_EQ(record->cm_url, "");
  EXPECT_EQ(record->volume_url, server_.base() + "/rc");
  EXPECT_FALSE(record->can_play);
  EXPECT_EQ(neighbours_.protocol_info_calls, 0);
}

TEST_F(DescriptionFetch, volume_and_openhome_choices) {
  serve(description("Group Only", "Acme", {{kAvt, "/avt"}, {kGrc, "/grc"}}));
  auto record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->volume_url, server_.base() + "/grc");
  EXPECT_TRUE(record->sink_protocols.empty());  // no ConnectionManager: no request
  EXPECT_FALSE(record->caps);
  EXPECT_EQ(neighbours_.protocol_info_calls, 0);

  serve(description("OH Only", "Acme", {{kOhPlaylist, "/pl"}}));
  record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->can_play);
  EXPECT_EQ(record->transport_type, "openhome");
  EXPECT_EQ(record->openhome_playlist_url, server_.base() + "/pl");

  serve(description("Dual", "Acme", {{kAvt, "/avt"}, {kOhPlaylist, "/pl"}}));
  record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->transport_type, "upnp");
  EXPECT_EQ(record->openhome_playlist_url, "");
  EXPECT_EQ(record->oh_playlist_detected, server_.base() + "/pl");
}

TEST_F(DescriptionFetch, roon_ready_fixed_volume_and_stop_for_pause) {
  serve(description("Den", "EverSolo", {{kAvt, "/avt"}}));
  auto record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->is_roon_ready);
  EXPECT_TRUE(record->raat_probed);  // searched, nothing found
  EXPECT_FALSE(record->raat_port);

  neighbours_.raat_port = 9100;
  neighbours_.volume_error = "load_script failed: InvalidCodeSignature";
  serve(description("Speaker", "KEF", {{kAvt, "/avt"}}, "LS50 Wireless II roon"));
  record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->raat_port, 9100);
  EXPECT_FALSE(record->fixed_volume);  // a W2 platform speaker keeps its volume
  ASSERT_EQ(neighbours_.noted_hosts.size(), 1u);

  serve(description("Quentra Transport", "Acme", {{kAvt, "/avt"}}));
  neighbours_.volume_error = "timed out";
  record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->fixed_volume);  // the maker's streamer token

  serve(description("WiiM Mini", "Linkplay", {{kAvt, "/avt"}}));
  record = fetch_renderer_description(location(), context());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->uses_stop_for_pause);
  EXPECT_FALSE(record->fixed_volume);
}

TEST_F(DescriptionFetch, rejections_carry_their_texts_and_are_recorded) {
  struct Case {
    std::string xml, expected;
  } cases[] = {
      {"not xml", "Could not parse UPnP description XML from " + location()},
      {description("", "Acme", {{kAvt, "/a"}}, "M1", ""),
       "No friendlyName at " + location() + " (UDN=, mfr=Acme, model=M1) — would show raw ID in UI"},
      {description("Name", "Acme", {{kAvt, "/a"}}, "M1", ""),
       "No UDN at " + location() + " (name=Name) — cannot uniquely identify device"},
      {description("Printer", "Acme", {{kCm, "/cm"}}),
       "No AVTransport or OpenHome Playlist service at " + location() + " (Printer) — not an audio renderer"},
  };
  for (const Road road : {Road::Blocking, Road::Async}) {
    SCOPED_TRACE(road == Road::Blocking ? "blocking" : "async");
    const std::size_t before = recorded_.count();
    for (const auto& c : cases) {
      serve(c.xml);
      const auto record = fetch(road, location(), context());
      ASSERT_FALSE(record) << c.xml;
      EXPECT_EQ(record.error().message, c.expected);
    }
    EXPECT_EQ(recorded_.count(), before + std::size(cases));

    const auto missing = fetch(road, server_.base() + "/missing.xml", context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Description HTTP 404 Not Found from " + server_.base() + "/missing.xml");

    const auto https = fetch(road, "https://127.0.0.1:1/d.xml", context());
    ASSERT_FALSE(https);
    EXPECT_EQ(https.error().message.rfind("Description fetch failed (timeout=2s): ", 0), 0u);

    // Nothing listens on this port: the refusal in the classified words.
    const auto refused = fetch(road, "http://127.0.0.1:1/d.xml", context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("Description fetch failed (timeout=2s): error sending request for url "
                                            "(http://127.0.0.1:1/d.xml): connection refused",
                                            0),
              0u)
        << refused.error().message;
    EXPECT_EQ(recorded_.count(), before + std::size(cases) + 3);

    // An oversized body is a read failure: the client's error, not recorded.
    const auto huge = fetch(road, server_.base() + "/huge.xml", context());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, kHttpBodyTooLargeText);
    EXPECT_EQ(recorded_.count(), before + std::size(cases) + 3);
  }
}

TEST_F(DescriptionFetch, a_renderer_that_never_answers_costs_two_seconds_and_a_rejection) {
  for (const Road road : {Road::Blocking, Road::Async}) {
    SCOPED_TRACE(road == Road::Blocking ? "blocking" : "async");
    const std::size_t before = recorded_.count();
    const auto start = std::chrono::steady_clock::now();
    const auto record = fetch(road, server_.base() + "/stall.xml", context());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message.rfind("Description fetch failed (timeout=2s): ", 0), 0u) << record.error().message;
    EXPECT_NE(record.error().message.find("timed out"), std::string::npos) << record.error().message;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
    ASSERT_EQ(recorded_.count(), before + 1);
  }
}

// A peer that answers at once and then drips its body keeps every single read short: the two
// seconds are for the whole answer, not for each read.
TEST_F(DescriptionFetch, a_description_dripped_byte_by_byte_still_ends_after_two_seconds) {
  TinyHttpServer dripping([](const std::string&) -> std::optional<std::string> {
    return TinyHttpServer::answer(200, "OK", std::string(4000, ' '));
  });
  dripping.trickle(8, 100ms);
  for (const Road road : {Road::Blocking, Road::Async}) {
    SCOPED_TRACE(road == Road::Blocking ? "blocking" : "async");
    const auto start = std::chrono::steady_clock::now();
    const auto record = fetch(road, dripping.base() + "/description.xml", context());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(record);
    EXPECT_NE(record.error().message.find("timed out"), std::string::npos) << record.error().message;
    EXPECT_LT(took, 5s);
  }
}

TEST_F(DescriptionFetch, direct_probe_gives_up_after_800ms_without_a_rejection) {
  serve(description("Slow", "Acme", {{kAvt, "/avt"}}));
  delay_ = 1200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(direct_probe(location()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
  std::this_thread::sleep_for(1500ms);  // the server finishes its slow answer
  EXPECT_EQ(recorded_.count(), 0u);
  delay_ = 0ms;
  EXPECT_TRUE(direct_probe(location()));
  EXPECT_FALSE(direct_probe(server_.base() + "/stall.xml"));
  EXPECT_EQ(recorded_.count(), 0u);
}

TEST_F(DescriptionFetch, a_limited_fetch_gives_nothing_once_the_limit_passed) {
  serve(description("Slow", "Acme", {{kAvt, "/avt"}}));
  delay_ = 1200ms;
  const auto start = std::chrono::steady_clock::now();
  const auto late = fetch_renderer_description_within(location(), 500ms, context());
  EXPECT_FALSE(late) << (late && !*late ? late->error().message : std::string("a record"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(recorded_.count(), 0u);
  delay_ = 0ms;
  const auto in_time = fetch_renderer_description_within(location(), 2000ms, context());
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(*in_time);
}

TEST_F(DescriptionFetch, incomplete_services_are_an_error_not_a_guess) {
  serve(description("X", "Acme", {{kAvt, "/avt"}}));
  auto c = context();
  c.services = neighbours_.services(false);
  const auto record = fetch_renderer_description(location(), c);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message, "renderer probe services incomplete: get_protocol_info");
}

TEST(CapabilityProbes, set_next_needs_the_exact_action_name) {
  EXPECT_TRUE(soap::scpd_supports_set_next(soap::parse_scpd_action_names(kScpdWithSetNext)));
  EXPECT_FALSE(soap::scpd_supports_set_next(soap::parse_scpd_action_names(
      "<scpd><actionList><action><name>setnextavtransporturi</name></action>"
      "<action><name>SetNextAVTransportURIx</name></action></actionList></scpd>")));
  EXPECT_EQ(soap::parse_scpd_action_names(
                "<s:scpd xmlns:s=\"u\"><s:actionList><s:action><s:name> Play </s:name></s:action>"
                "<s:action><s:name>Stop</s:name></s:action></s:actionList></s:scpd>"),
            (std::vector<std::string>{"Play", "Stop"}));
  // An entity bomb stays unexpanded text.
  EXPECT_TRUE(soap::parse_scpd_action_names("<!DOCTYPE a [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;\">]>"
                                            "<scpd><actionList><action><name>&y;</name></action></actionList></scpd>")
                  .size() <= 1);

  TinyHttpServer server([](const std::string&) { return TinyHttpServer::answer(404, "Not Found", ""); });
  const auto url = server.base() + "/scpd.xml";
  const auto answer = soap::fetch_avt_supports_set_next(url);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "SCPD HTTP 404 Not Found from " + url);
  EXPECT_FALSE(probe_set_next(url, "X"));
  EXPECT_FALSE(probe_set_next("", "X"));
  EXPECT_EQ(server.requests(), 2);
}

renderer::Renderer registered(std::string id, std::string ip, std::string control_url, bool can_play) {
  renderer::Renderer r;
  r.id = std::move(id);
  r.ip = std::move(ip);
  r.control_url = std::move(control_url);
  r.can_play = can_play;
  r.location = "http://" + r.ip + "/d.xml";
  return r;
}

TEST(CapabilityProbes, cached_raat_results_of_known_renderers) {
  FakeNeighbours neighbours;
  const auto services = neighbours.services();
  app_state_lock::AppStateLock state{state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  {
    auto locked = state.lock();
    auto& map = (*locked)->renderers;
    auto a = registered("a", "10.0.0.1", "http://10.0.0.1/c", true);
    a.raat_port = 9100;
    a.fixed_volume = true;
    map["a"] = a;
    auto b = registered("b", "10.0.0.2", "http://10.0.0.2/c", true);
    b.raat_probed = true;
    map["b"] = b;
    map["never"] = registered("never", "10.0.0.3", "http://10.0.0.3/c", true);
    auto unplayable = registered("unplayable", "10.0.0.4", "http://10.0.0.4/c", false);
    unplayable.raat_port = 1;
    map["unplayable"] = unplayable;
    auto guessed = registered("guessed", "10.0.0.5", "http://10.0.0.5:1400/MediaRenderer/AVTransport/Control", true);
    guessed.location.clear();
    guessed.raat_probed = true;
    map["guessed"] = guessed;
  }
  using Answer = std::optional<std::pair<std::optional<std::uint16_t>, bool>>;
  EXPECT_EQ(cached_raat_for_existing(state, "a", "10.9.9.9"), (Answer{{9100, true}}));
  EXPECT_EQ(cached_raat_for_existing(state, "b", ""), (Answer{{std::nullopt, false}}));
  EXPECT_EQ(cached_raat_for_existing(state, "never", "10.0.0.3"), Answer{});
  EXPECT_EQ(cached_raat_for_existing(state, "unplayable", "10.0.0.1"), Answer{});  // no address search
  EXPECT_EQ(cached_raat_for_existing(state, "guessed", "10.0.0.5"), Answer{});
  EXPECT_EQ(cached_raat_for_existing(state, "unknown-id", "10.0.0.1"), (Answer{{9100, true}}));

  // A renderer that is not Roon Ready is never RAAT-probed, cached result or not.
  auto shared = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  EXPECT_EQ(probe_raat({"10.0.0.1", "A", "a", shared, false}, services), RaatProbeAnswer{});
  EXPECT_EQ(neighbours.raat_searches, 0);
}

class ControlUrlRefresh : public DescriptionFetch {
 protected:
  void SetUp() override {
    state_ = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    serve(description("Kitchen", "Acme", {{kAvt, "/new-avt"}, {kRc, "/new-rc"}}));
  }
  void register_renderer(renderer::Renderer r) {
    auto locked = state_->lock();
    (*locked)->renderers[r.id] = std::move(r);
  }
  renderer::Renderer stored(const std::string& key) {
    auto locked = state_->lock();
    return (*locked)->renderers.at(key);
  }
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(ControlUrlRefresh, a_fresh_description_replaces_the_endpoints) {
  auto r = registered("k", "127.0.0.1", "http://127.0.0.1:1/old", true);
  r.location = location();
  r.volume_url = "http://127.0.0.1:1/old-rc";
  register_renderer(r);
  EXPECT_TRUE(refresh_renderer_control_urls_from_location("k", state_, context()));
  EXPECT_EQ(stored("k").control_url, server_.base() + "/new-avt");
  EXPECT_EQ(stored("k").volume_url, server_.base() + "/new-rc");
  EXPECT_EQ(recorded_.count(), 0u);  // refreshes record no rejection
}

TEST_F(ControlUrlRefresh, address_candidates_follow_a_failed_location_raat_port_first) {
  auto r = registered("k", "127.0.0.1", "http://127.0.0.1:1/old", true);
  r.location = server_.base() + "/missing.xml";
  r.raat_port = server_.port();
  register_renderer(r);
  EXPECT_TRUE(refresh_renderer_control_urls_from_location("k", state_, context()));
  EXPECT_EQ(stored("k").control_url, server_.base() + "/new-avt");
  EXPECT_EQ(stored("k").location, location());
}

TEST_F(ControlUrlRefresh, a_failed_refresh_keeps_the_working_endpoints) {
  // Location and candidates answer, but with nothing that parses as a description.
  auto r = registered("k", "127.0.0.1", "http://127.0.0.1:1/old", true);
  r.location = server_.base() + "/missing.xml";
  r.ip = "127.0.0.1";
  r.raat_port = server_.port();
  serve("not a description");
  register_renderer(r);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(refresh_renderer_control_urls_from_location("k", state_, context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_EQ(stored("k").control_url, "http://127.0.0.1:1/old");
  EXPECT_TRUE(stored("k").can_play);

  auto local = registered("local", "127.0.0.1", "local://x", true);
  local.transport_type = "local-native";
  register_renderer(local);
  EXPECT_FALSE(refresh_renderer_control_urls_from_location("local", state_, context()));
  EXPECT_EQ(stored("local").control_url, "local://x");
  EXPECT_FALSE(refresh_renderer_control_urls_from_location("unknown", state_, context()));
}

}  // namespace
}  // namespace corvane::upnp
