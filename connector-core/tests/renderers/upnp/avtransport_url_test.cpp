// From a renderer id to its AVTransport control URL: what is used as stored, what is refused,
// when the URL is re-resolved (and how often), and which SOAP failures earn a refresh.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state_lock.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::control_url {
namespace {

constexpr const char* kGuessed = "http://192.0.2.7:1400/MediaRenderer/AVTransport/Control";

renderer::Renderer record(std::string id, std::string control_url, std::string location = "http://192.0.2.7/d.xml") {
  renderer::Renderer r;
  r.id = std::move(id);
  r.name = "Den";
  r.ip = "192.0.2.7";
  r.control_url = std::move(control_url);
  r.location = std::move(location);
  return r;
}

class ResolverTest : public ::testing::Test {
 protected:
  void add(const renderer::Renderer& r) {
    auto guard = state_->lock();
    (*guard)->renderers[r.id] = r;
  }
  renderer::Renderer stored(const std::string& id) {
    auto guard = state_->lock();
    return (*guard)->renderers.at(id);
  }

  // Every outside step counts its calls; the network steps find nothing unless a test says so.
  ControlUrlServices services() {
    ControlUrlServices s;
    s.refresh_renderer_control_urls_from_location = [this](const std::string& id) {
      ++calls_["refresh"];
      if (on_refresh_) on_refresh_(id);
    };
    s.probe_upnp_for_sood_device_ondemand = [this](const std::string&, const std::string&,
                                                   const std::vector<std::uint16_t>& hints) {
      ++calls_["probe"];
      probe_hints_ = hints;
    };
    s.query_intelligence = [this](const renderer::Renderer&, const intelligence::IntelligenceCache&) {
      ++calls_["guidance"];
      return guidance_;
    };
    s.apply_guidance_to_renderer = [](renderer::Renderer& r, const intelligence::IntelligenceGuidance& g) {
      r.intelligence_transport = g.suggested_transport;
    };
    s.guided_probe = [this](const std::string&, const intelligence::IntelligenceGuidance&,
                            const std::vector<std::uint16_t>&) { return guided_; };
    s.send_action = [this](const std::string& url, std::string_view action, std::string_view) -> Result<std::string> {
      sent_to_.push_back(url);
      if (send_failures_.empty()) return std::string("<ok ") + std::string(action) + "/>";
      auto failure = send_failures_.front();
      send_failures_.erase(send_failures_.begin());
      return fail(failure);
    };
    s.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_)); };
    s.sleep = [this](std::chrono::milliseconds delay) {
      now_ms_ += static_cast<std::uint64_t>(delay.count());
      ++calls_["sleep"];
    };
    return s;
  }
  ControlUrlResolver resolver() { return ControlUrlResolver(state_, network_, services()); }

  NoControlUrlNetwork network_;
  std::shared_ptr<app_state_lock::AppStateLock> state_ =
      std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  std::map<std::string, int> calls_;
  std::function<void(const std::string&)> on_refresh_;
  std::vector<std::uint16_t> probe_hints_;
  std::optional<intelligence::IntelligenceGuidance> guidance_;
  std::pair<std::string, std::string> guided_;
  std::vector<std::string> send_failures_;
  std::vector<std::string> sent_to_;
  std::uint64_t now_ms_ = 0;
};

TEST_F(ResolverTest, usable_urls_are_returned_without_any_outside_step) {
  add(record("uuid:a", "http://192.0.2.7:49152/avt"));
  auto guessed_with_openhome = record("uuid:b", kGuessed, "");
  guessed_with_openhome.openhome_playlist_url = "http://192.0.2.7:55/pl";
  add(guessed_with_openhome);
  EXPECT_EQ(resolver().ensure_renderer_avt_url("uuid:a").value(), "http://192.0.2.7:49152/avt");
  EXPECT_EQ(resolver().ensure_renderer_avt_url("uuid:b").value(), kGuessed);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ResolverTest, guessed_url_without_description_is_re_resolved_once_and_then_returned) {
  add(record("uuid:g", kGuessed, ""));
  const auto snapshot = resolver().renderer_avt_snapshot("uuid:g");
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->has_usable_path);
  EXPECT_EQ(resolver().ensure_renderer_avt_url("uuid:g").value(), kGuessed);
  // The refresh leaves the guessed URL in place, which counts as a URL for the re-resolve.
  EXPECT_EQ(calls_["refresh"], 1);
  EXPECT_EQ(calls_["probe"], 0);
}

TEST_F(ResolverTest, renderers_never_driven_over_soap_are_refused_without_a_probe) {
  auto bluos = record("bluesound-192-0-2-7", "");
  bluos.transport_type = "bluesound";
  auto local = record("local-native:00112233aabbccdd", "");
  local.transport_type = "local-native";
  auto openhome = record("uuid:oh", "");
  openhome.openhome_playlist_url = "http://192.0.2.7:55/pl";
  openhome.location.clear();
  auto no_ip = record("uuid:noip", "");
  no_ip.ip.clear();
  struct Case {
    renderer::Renderer renderer;
    std::string text;
  };
  const Case cases[] = {
      {bluos, "Device Den uses Bluesound HTTP transport, not UPnP SOAP"},
      {local, "local-native renderer 'Den' requires exclusive playback — UPnP control on loopback is not used"},
      {no_ip, "control_url unavailable for Den — no device IP for re-resolve"},
  };
  for (const auto& c : cases) {
    add(c.renderer);
    const auto url = resolver().ensure_renderer_avt_url(c.renderer.id);
    ASSERT_FALSE(url) << c.renderer.id;
    EXPECT_EQ(url.error().message, c.text);
  }
  // An OpenHome playlist path is usable, but it is not AVTransport.
  add(openhome);
  EXPECT_EQ(resolver().ensure_renderer_avt_url("uuid:oh").error().message,
            "Device Den uses OpenHome playlist transport, not UPnP AVTransport");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ResolverTest, raat_renderer_without_url_waits_for_the_upgrade_on_the_second_attempt_only) {
  auto raat = record("raat-abc", "");
  raat.raat_port = 9200;
  add(raat);
  const auto url = resolver().ensure_renderer_avt_url("raat-abc");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "control_url unavailable for Den — device may be offline");
  EXPECT_EQ(calls_["refresh"], 2);
  EXPECT_EQ(probe_hints_, std::vector<std::uint16_t>{9200});
  // Attempt 1 does not wait; attempt 2 waits 3000 ms in 250 ms steps.
  EXPECT_EQ(now_ms_, 3000u);
  EXPECT_EQ(calls_["sleep"], 12);
}

TEST_F(ResolverTest, raat_upgrade_landing_during_the_wait_ends_it) {
  add(record("raat-up", ""));
  int probes = 0;
  auto s = services();
  s.sleep = [&](std::chrono::milliseconds delay) {
    now_ms_ += static_cast<std::uint64_t>(delay.count());
    // The SOOD-to-UPnP upgrade of discovery lands 750 ms into the wait.
    if (now_ms_ == 750) {
      auto guard = state_->lock();
      (*guard)->renderers.at("raat-up").control_url = "http://192.0.2.7:49152/avt";
    }
  };
  s.probe_upnp_for_sood_device_ondemand = [&](const std::string&, const std::string&,
                                              const std::vector<std::uint16_t>&) { ++probes; };
  EXPECT_EQ(ControlUrlResolver(state_, network_, s).ensure_renderer_avt_url("raat-up").value(), "http://192.0.2.7:49152/avt");
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(now_ms_, 750u);
}

TEST_F(ResolverTest, guided_probe_writes_only_urls_that_point_at_the_device) {
  add(record("uuid:guided", ""));
  guidance_ = intelligence::IntelligenceGuidance{};
  guidance_->suggested_transport = "openhome";
  guided_ = {"http://198.51.100.1:49152/avt", "http://192.0.2.7:55/pl"};
  const auto url = resolver().ensure_renderer_avt_url("uuid:guided");
  ASSERT_FALSE(url);
  const auto after = stored("uuid:guided");
  EXPECT_EQ(after.control_url, "");
  EXPECT_EQ(after.openhome_playlist_url, "http://192.0.2.7:55/pl");
  EXPECT_EQ(after.transport_type, "openhome");
  EXPECT_TRUE(after.can_play);
  EXPECT_EQ(after.intelligence_transport, "openhome");
  // Once an OpenHome path exists the second attempt refuses instead of probing again.
  EXPECT_EQ(url.error().message, "Device Den uses OpenHome playlist transport, not UPnP AVTransport");
  EXPECT_EQ(calls_["guidance"], 1);

  add(record("uuid:bluos", ""));
  guided_ = {"__bluesound__", ""};
  EXPECT_EQ(resolver().ensure_renderer_avt_url("uuid:bluos").error().message,
            "Device Den uses Bluesound HTTP transport, not UPnP SOAP");
  EXPECT_EQ(stored("uuid:bluos").control_url, "");
}

// The program's network steps: the device's UPnP face answers the on-demand probe.
class AnsweringNetwork final : public NoControlUrlNetwork {
 public:
  explicit AnsweringNetwork(std::map<std::string, int>& calls) : calls_(calls) {}
  void refresh_renderer_control_urls_from_location(const std::shared_ptr<AppStateLock>&, const std::string&) override {
    ++calls_["installed refresh"];
  }
  void probe_upnp_for_sood_device_ondemand(const std::shared_ptr<AppStateLock>& state, const std::string& id,
                                           const std::string&, const std::vector<std::uint16_t>&) override {
    ++calls_["installed probe"];
    seen_state = state;
    auto guard = state->lock();
    (*guard)->renderers.at(id).control_url = "http://192.0.2.7:49152/avt";
  }
  std::shared_ptr<AppStateLock> seen_state;

 private:
  std::map<std::string, int>& calls_;
};

TEST_F(ResolverTest, installed_network_steps_fill_only_what_the_caller_left_unset) {
  add(record("raat-late", ""));
  AnsweringNetwork network(calls_);
  // A caller that brings only its wire, as the play and transport commands do.
  ControlUrlServices wire_only;
  wire_only.refresh_renderer_control_urls_from_location = [&](const std::string&) { ++calls_["own refresh"]; };
  wire_only.send_action = services().send_action;
  const auto url = ControlUrlResolver(state_, network, wire_only).ensure_renderer_avt_url("raat-late");
  EXPECT_EQ(url.value(), "http://192.0.2.7:49152/avt");
  EXPECT_EQ(network.seen_state, state_);
  EXPECT_EQ(calls_["own refresh"], 1);
  EXPECT_EQ(calls_["installed refresh"], 0);
  EXPECT_EQ(calls_["installed probe"], 1);
}

TEST_F(ResolverTest, stale_ids_reach_the_current_record_and_unknown_ids_fail_with_the_lookup_text) {
  add(record("uuid:new", "http://192.0.2.7:49152/avt"));
  {
    auto guard = state_->lock();
    (*guard)->renderer_aliases["uuid:old"] = "uuid:new";
  }
  EXPECT_EQ(resolver().read_renderer_avt_url("uuid:old").value(), "http://192.0.2.7:49152/avt");
  EXPECT_EQ(resolver().soap_avt_action("uuid:nobody", "Play", "").error().message, "Renderer uuid:nobody not found");
}

TEST_F(ResolverTest, only_connection_level_failures_refresh_the_url_and_send_once_more) {
  add(record("uuid:a", "http://192.0.2.7:1/avt"));
  on_refresh_ = [this](const std::string& id) {
    auto guard = state_->lock();
    (*guard)->renderers.at(id).control_url = "http://192.0.2.7:49152/avt";
  };
  send_failures_ = {"error sending request for url (http://192.0.2.7:1/avt): connection refused"};
  EXPECT_EQ(resolver().soap_avt_action("uuid:a", "Play", "<InstanceID>0</InstanceID>").value(), "<ok Play/>");
  EXPECT_EQ(sent_to_, (std::vector<std::string>{"http://192.0.2.7:1/avt", "http://192.0.2.7:49152/avt"}));
  EXPECT_EQ(calls_["refresh"], 1);

  // A device fault passes through at once; a second connection failure is not retried again.
  for (const auto& failures :
       {std::vector<std::string>{"SOAP error 500 Internal Server Error: <errorCode>701</errorCode>"},
        std::vector<std::string>{"operation timed out", "connection reset by peer"}}) {
    sent_to_.clear();
    calls_.clear();
    send_failures_ = failures;
    const auto answer = resolver().soap_avt_action("uuid:a", "Pause", "");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, failures.back());
    EXPECT_EQ(sent_to_.size(), failures.size());
    EXPECT_EQ(calls_["refresh"], failures.size() == 1 ? 0 : 1) << failures.back();
  }
}

TEST(ConnectLevelFailure, needles_match_in_any_case_and_device_faults_do_not) {
  struct Case {
    const char* text;
    bool connect_level;
  };
  for (const auto& c : {Case{"", false}, Case{"error sending request for url (x)", true},
                        Case{"Operation TIMED OUT after 3000 ms", true}, Case{"Connection Refused", true},
                        Case{"builder error: relative URL without a base", true}, Case{"dns error: no host", true},
                        Case{"SOAP error 500 Internal Server Error: <errorCode>701</errorCode>", false},
                        Case{"UPnP error: <errorCode>714</errorCode>", false},
                        Case{"response body too large", false}}) {
    EXPECT_EQ(is_connect_level_soap_failure(c.text), c.connect_level) << c.text;
  }
}

}  // namespace
}  // namespace corvane::control_url
