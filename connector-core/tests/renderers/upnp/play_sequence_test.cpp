// The play sequence's rules against a scripted renderer on a virtual clock: transport states
// are a timeline, answers to Play, Stop and SetAVTransportURI are queued, and every sleep
// moves time forward at once.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "upnp/soap/parsing.hpp"
#include "renderers/upnp/play_sequence.hpp"

namespace corvane::soap {
namespace {

using namespace std::chrono_literals;
using Kind = PlayConfirmOutcome::Kind;

constexpr const char* kUrl = "http://192.0.2.10:49152/AVTransport/control";

std::string fault_text(int code) {
  return fmt::format(
      "SOAP error 500 Internal Server Error: <s:Envelope><s:Body><s:Fault><detail><UPnPError>"
      "<errorCode>{}</errorCode><errorDescription>Transition not available</errorDescription></UPnPError>"
      "</detail></s:Fault></s:Body></s:Envelope>",
      code);
}

class ScriptedRenderer {
 public:
  // The state from `from_ms` on, until the next entry.
  void state_from(std::uint64_t from_ms, std::string state) { timeline_[from_ms] = std::move(state); }
  // Answers to the next requests of the action; an empty text is success. Later requests succeed.
  void answers(const std::string& action, std::vector<std::string> failures) {
    for (auto& failure : failures) queued_[action].push_back(std::move(failure));
  }
  // After a Play that got an answer in the queue, the timeline moves to this state.
  void after_play(std::string state) { state_after_play_ = std::move(state); }

  std::uint64_t now_ms() const { return now_ms_; }
  int count(const std::string& action) const {
    const auto found = counts_.find(action);
    return found == counts_.end() ? 0 : found->second;
  }
  const std::vector<std::string>& arguments_of(const std::string& action) { return arguments_[action]; }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holds;
  std::vector<std::string> snapshots;
  std::vector<PlayConfirmOutcome> confirm_outcomes;  // popped per confirmation wait
  bool transcode_failed = false;

  PlaySequenceServices services() {
    PlaySequenceServices s;
    s.send_action = [this](const std::string&, std::string_view action, std::string_view arguments) {
      return send(std::string(action), std::string(arguments));
    };
    s.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_)); };
    s.sleep = [this](std::chrono::milliseconds delay) { now_ms_ += static_cast<std::uint64_t>(delay.count()); };
    s.emit_transition_busy_hold = [this](std::uint64_t elapsed, std::uint64_t wait) { holds.emplace_back(elapsed, wait); };
    s.poll_transport_after_play = [this](const std::string&, const RendererIdentity&, const std::string&) {
      if (confirm_outcomes.empty()) return PlayConfirmOutcome{Kind::Confirmed, "PLAYING", 0};
      auto outcome = confirm_outcomes.front();
      confirm_outcomes.erase(confirm_outcomes.begin());
      return outcome;
    };
    s.network_session_transcode_failed = [this](const std::string&) { return transcode_failed; };
    s.schedule_incident_snapshot = [this](std::string_view trigger) { snapshots.emplace_back(trigger); };
    return s;
  }

 private:
  Result<std::string> send(const std::string& action, std::string arguments) {
    ++counts_[action];
    arguments_[action].push_back(std::move(arguments));
    if (action == "GetTransportInfo") {
      auto at = timeline_.upper_bound(now_ms_);
      const auto& state = at == timeline_.begin() ? std::string("STOPPED") : std::prev(at)->second;
      return fmt::format("<CurrentTransportState>{}</CurrentTransportState>", state);
    }
    auto& queue = queued_[action];
    if (queue.empty()) return std::string("<ok/>");
    const auto failure = queue.front();
    queue.pop_front();
    if (action == "Play" && !state_after_play_.empty()) timeline_[now_ms_] = state_after_play_;
    if (failure.empty()) return std::string("<ok/>");
    return fail(failure);
  }

  std::map<std::uint64_t, std::string> timeline_;
  std::map<std::string, std::deque<std::string>> queued_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::string>> arguments_;
  std::string state_after_play_;
  std::uint64_t now_ms_ = 0;
};

TEST(PlaySequence, transition_wait_with_no_budget_fails_at_once_naming_the_usual_wait) {
  ScriptedRenderer renderer;
  const auto waited = PlaySequence(renderer.services()).wait_for_transport_not_transitioning_ms(kUrl, 0);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "device still TRANSITIONING after 8000ms recovery wait");
  EXPECT_EQ(renderer.count("GetTransportInfo"), 0);
}

TEST(PlaySequence, transition_wait_polls_every_500ms_until_the_state_changes_or_the_budget_ends) {
  ScriptedRenderer settles;
  settles.state_from(0, "TRANSITIONING");
  settles.state_from(1000, "STOPPED");
  EXPECT_TRUE(PlaySequence(settles.services()).wait_for_transport_not_transitioning(kUrl));
  EXPECT_EQ(settles.count("GetTransportInfo"), 3);

  ScriptedRenderer stuck;
  stuck.state_from(0, "TRANSITIONING");
  const auto waited = PlaySequence(stuck.services()).wait_for_transport_not_transitioning_ms(kUrl, 1200);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "device still TRANSITIONING after 1200ms recovery wait");
  EXPECT_EQ(stuck.now_ms(), 1500u);
}

TEST(PlaySequence, uri_load_wait_returns_on_a_loaded_state_and_gives_up_after_ten_polls) {
  ScriptedRenderer loads;
  loads.state_from(0, "TRANSITIONING");
  loads.state_from(500, "PAUSED_PLAYBACK");
  PlaySequence(loads.services()).wait_for_uri_loaded(kUrl);
  EXPECT_EQ(loads.count("GetTransportInfo"), 4);

  ScriptedRenderer never;
  never.state_from(0, "NO_MEDIA_PRESENT");
  PlaySequence(never.services()).wait_for_uri_loaded(kUrl);
  EXPECT_EQ(never.count("GetTransportInfo"), 10);
  EXPECT_EQ(never.now_ms(), 1800u);
}

TEST(PlaySequence, play_fault_then_transitioning_then_playing_sends_one_play_and_holds_once) {
  ScriptedRenderer renderer;
  renderer.answers("Play", {fault_text(701)});
  renderer.after_play("TRANSITIONING");
  renderer.state_from(0, "STOPPED");
  // The timeline entry written at Play time is replaced by PLAYING a moment later.
  auto services = renderer.services();
  auto send = services.send_action;
  int transport_queries = 0;
  services.send_action = [&](const std::string& url, std::string_view action, std::string_view arguments) {
    if (action == "GetTransportInfo" && ++transport_queries == 3) renderer.state_from(0, "PLAYING");
    return send(url, action, arguments);
  };
  EXPECT_TRUE(PlaySequence(services).upnp_play_with_retry(kUrl));
  EXPECT_EQ(renderer.count("Play"), 1);
  ASSERT_EQ(renderer.holds.size(), 1u);
  EXPECT_EQ(renderer.holds[0], (std::pair<std::uint64_t, std::uint64_t>{0, 30000}));
  EXPECT_EQ(renderer.arguments_of("Play")[0], "<InstanceID>0</InstanceID><Speed>1</Speed>");
}

TEST(PlaySequence, play_fault_outcome_follows_the_state_seen_after_it) {
  struct Case {
    const char* state_after;
    bool succeeds;
  };
  for (const auto& c : {Case{"STOPPED", false}, Case{"PAUSED_PLAYBACK", true}, Case{"PLAYING", true},
                        Case{"NO_MEDIA_PRESENT", false}}) {
    ScriptedRenderer renderer;
    renderer.answers("Play", {fault_text(716)});
    renderer.after_play(c.state_after);
    const auto played = PlaySequence(renderer.services()).upnp_play_with_retry(kUrl);
    EXPECT_EQ(static_cast<bool>(played), c.succeeds) << c.state_after;
    if (!played) {
      EXPECT_EQ(played.error().message, "Play failed: " + fault_text(716));
    }
    EXPECT_EQ(renderer.count("Play"), 1) << c.state_after;
  }
}

TEST(PlaySequence, second_play_comes_only_after_a_fault_and_a_transition_and_a_third_never) {
  ScriptedRenderer renderer;
  renderer.answers("Play", {fault_text(701), fault_text(701)});
  auto services = renderer.services();
  auto send = services.send_action;
  // Each faulted Play leaves the renderer TRANSITIONING for one query, then STOPPED.
  bool transition_pending = false;
  services.send_action = [&](const std::string& url, std::string_view action, std::string_view arguments) {
    if (action == "Play") transition_pending = true;
    if (action == "GetTransportInfo" && transition_pending) {
      transition_pending = false;
      return Result<std::string>(std::string("<CurrentTransportState>TRANSITIONING</CurrentTransportState>"));
    }
    return send(url, action, arguments);
  };
  const auto played = PlaySequence(services).upnp_play_with_retry(kUrl);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message, "device_error: transition_busy_hold exhausted after 0ms (ceiling_ms=30000)");
  EXPECT_EQ(renderer.count("Play"), 2);
  EXPECT_EQ(renderer.holds.size(), 2u);
}

TEST(PlaySequence, renderer_transitioning_for_ever_exhausts_the_hold_at_the_ceiling) {
  ScriptedRenderer renderer;
  renderer.state_from(0, "TRANSITIONING");
  const auto played = PlaySequence(renderer.services()).upnp_play_with_retry(kUrl);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message, "device_error: transition_busy_hold exhausted after 30000ms (ceiling_ms=30000)");
  EXPECT_EQ(renderer.count("Play"), 0);
  EXPECT_LE(renderer.count("GetTransportInfo"), 64);
}

TEST(PlaySequence, rejected_confirmation_gives_the_texts_track_advance_matches) {
  struct Case {
    const char* state;
    bool transcode_failed;
    std::string text;
    bool snapshot;
  };
  const Case cases[] = {
      {"device_paused_after_play", true, "device_error: device_paused_after_play", false},
      {"STOPPED", true, "device_error: source_transcode_failed — this file couldn't be converted for network playback",
       false},
      {"STOPPED", false, "device_error: renderer rejected stream (state=STOPPED). Check stream URL and protocolInfo.",
       true},
      {"NO_MEDIA_PRESENT", false,
       "device_error: renderer rejected stream (state=NO_MEDIA_PRESENT). Check stream URL and protocolInfo.", true},
      {"ERROR_OCCURRED", false,
       "device_error: renderer rejected stream (state=ERROR_OCCURRED). Check stream URL and protocolInfo.", false},
  };
  for (const auto& c : cases) {
    ScriptedRenderer renderer;
    renderer.transcode_failed = c.transcode_failed;
    renderer.confirm_outcomes = {{Kind::Rejected, c.state, 4000}};
    const auto confirmed = PlaySequence(renderer.services()).confirm_upnp_play_started(kUrl, "http://s/1", "", {});
    ASSERT_FALSE(confirmed) << c.state;
    EXPECT_EQ(confirmed.error().message, c.text);
    EXPECT_EQ(renderer.snapshots, c.snapshot ? std::vector<std::string>{"upnp_play_unconfirmed"}
                                             : std::vector<std::string>{});
  }
}

TEST(PlaySequence, stuck_transition_after_the_ceiling_fails_without_another_query) {
  ScriptedRenderer renderer;
  renderer.confirm_outcomes = {{Kind::StillTransitioning, "", 31000}};
  const auto confirmed = PlaySequence(renderer.services()).confirm_upnp_play_started(kUrl, "http://s/1", "", {});
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message, "device_error: transition_busy_hold exhausted after 31000ms (ceiling_ms=30000)");
  EXPECT_EQ(renderer.count("GetTransportInfo"), 0);
  EXPECT_EQ(renderer.holds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{31000, 0}}));
}

TEST(PlaySequence, stuck_transition_hold_ends_in_playing_exhaustion_or_wedge_recovery) {
  ScriptedRenderer plays;
  plays.state_from(0, "TRANSITIONING");
  plays.state_from(2000, "PLAYING");
  plays.confirm_outcomes = {{Kind::StillTransitioning, "", 10000}};
  EXPECT_TRUE(PlaySequence(plays.services()).confirm_upnp_play_started(kUrl, "http://s/1", "", {}));
  EXPECT_EQ(plays.holds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10000, 20000}}));

  // PLAYING after the hold is no proof either: the confirmation wait judges it once more.
  ScriptedRenderer unproven;
  unproven.state_from(0, "TRANSITIONING");
  unproven.state_from(2000, "PLAYING");
  unproven.confirm_outcomes = {{Kind::StillTransitioning, "", 10000}, {Kind::Rejected, "PLAYING_NEVER_FETCHED", 7000}};
  const auto never_fetched = PlaySequence(unproven.services()).confirm_upnp_play_started(kUrl, "http://s/1", "", {});
  ASSERT_FALSE(never_fetched);
  EXPECT_EQ(never_fetched.error().message,
            "device_error: renderer rejected stream (state=PLAYING_NEVER_FETCHED). Check stream URL and protocolInfo.");
  EXPECT_TRUE(unproven.confirm_outcomes.empty());

  ScriptedRenderer stuck;
  stuck.state_from(0, "TRANSITIONING");
  stuck.confirm_outcomes = {{Kind::StillTransitioning, "", 10000}};
  const auto exhausted = PlaySequence(stuck.services()).confirm_upnp_play_started(kUrl, "http://s/1", "", {});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "device_error: transition_busy_hold exhausted after 30000ms (ceiling_ms=30000)");

  // It left TRANSITIONING for STOPPED: Stop, SetAVTransportURI (escaped once), Play, confirmed.
  ScriptedRenderer wedged;
  wedged.state_from(0, "TRANSITIONING");
  wedged.state_from(1000, "STOPPED");
  wedged.confirm_outcomes = {{Kind::StillTransitioning, "", 10000}, {Kind::Confirmed, "PLAYING", 800}};
  EXPECT_TRUE(PlaySequence(wedged.services())
                  .confirm_upnp_play_started(kUrl, "http://h/s?a=1&b=2", "<DIDL-Lite>'x'</DIDL-Lite>", {}));
  EXPECT_EQ(wedged.count("Stop"), 1);
  ASSERT_EQ(wedged.count("SetAVTransportURI"), 1);
  EXPECT_EQ(wedged.arguments_of("SetAVTransportURI")[0],
            "<InstanceID>0</InstanceID><CurrentURI>http://h/s?a=1&amp;b=2</CurrentURI>"
            "<CurrentURIMetaData>&lt;DIDL-Lite&gt;&apos;x&apos;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>");
  EXPECT_EQ(wedged.count("Play"), 1);
}

TEST(PlaySequence, wedge_recovery_retries_busy_stop_twice_and_gives_up_on_the_third_fault) {
  ScriptedRenderer recovers;
  recovers.answers("Stop", {fault_text(701), fault_text(715)});
  EXPECT_TRUE(PlaySequence(recovers.services()).upnp_wedge_recovery(kUrl, "http://s/1", ""));
  EXPECT_EQ(recovers.count("Stop"), 3);
  EXPECT_EQ(recovers.count("SetAVTransportURI"), 1);

  ScriptedRenderer gives_up;
  gives_up.answers("Stop", {fault_text(701), fault_text(701), fault_text(701)});
  const auto recovered = PlaySequence(gives_up.services()).upnp_wedge_recovery(kUrl, "http://s/1", "");
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "wedge Stop failed: " + fault_text(701));
  EXPECT_EQ(gives_up.count("SetAVTransportURI"), 0);

  // A fault that is not busy is not retried.
  ScriptedRenderer refuses;
  refuses.answers("SetAVTransportURI", {fault_text(714)});
  const auto refused = PlaySequence(refuses.services()).upnp_wedge_recovery(kUrl, "http://s/1", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "wedge SetAVTransportURI failed: " + fault_text(714));
  EXPECT_EQ(refuses.count("SetAVTransportURI"), 1);
}

TEST(PlaySequence, wedge_recovery_defers_mid_transition_and_reports_an_unconfirmed_retry) {
  ScriptedRenderer mid;
  mid.state_from(0, "TRANSITIONING");
  const auto deferred = PlaySequence(mid.services()).upnp_wedge_recovery(kUrl, "http://s/1", "");
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error().message,
            "device_error: renderer mid-transition — recovery deferred (device still TRANSITIONING after 8000ms "
            "recovery wait)");
  EXPECT_EQ(mid.count("Stop"), 0);

  ScriptedRenderer unconfirmed;
  unconfirmed.confirm_outcomes = {{Kind::Rejected, "STOPPED", 3000}};
  const auto failed = PlaySequence(unconfirmed.services()).upnp_wedge_recovery(kUrl, "http://s/1", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "device_error: renderer never confirmed PLAYING after wedge recovery (state=STOPPED)");
  EXPECT_EQ(unconfirmed.snapshots, std::vector<std::string>{"upnp_play_unconfirmed"});
}

TEST(PlaySequence, confirmation_classes) {
  using C = ConfirmClass::Kind;
  struct Case {
    std::vector<ConfirmSample> samples;
    ConfirmClass expected;
  };
  const Case cases[] = {
      {{}, {C::Other, 0, "STOPPED"}},
      {{{100, "STOPPED"}, {200, "PLAYING"}, {300, "STOPPED"}}, {C::Playing, 300, "PLAYING"}},
      {{{100, "STOPPED"}, {400, "TRANSITIONING"}}, {C::StillTransitioning, 400, "TRANSITIONING"}},
      {{{100, "TRANSITIONING"}, {500, "NO_MEDIA_PRESENT"}}, {C::Other, 500, "NO_MEDIA_PRESENT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_play_confirm_states(c.samples), c.expected);
}

TEST(PlaySequence, set_next_failure_passes_the_fault_text_through_unchanged) {
  ScriptedRenderer renderer;
  renderer.answers("SetNextAVTransportURI", {fault_text(714)});
  const std::string clear = "<InstanceID>0</InstanceID><NextURI></NextURI><NextURIMetaData></NextURIMetaData>";
  const auto sent = PlaySequence(renderer.services()).set_next_av_transport_uri(kUrl, "", "", "Kitchen");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, fault_text(714));
  EXPECT_EQ(renderer.arguments_of("SetNextAVTransportURI")[0], clear);
  EXPECT_EQ(classify_playback_error(sent.error().message), PlaybackErrorClass::UpnpFault);
}

TEST(PlaySequence, confirmation_without_the_play_request_side_names_what_is_missing) {
  PlaySequenceServices services;
  services.send_action = [](const std::string&, std::string_view, std::string_view) -> Result<std::string> {
    return fail("no network in this test");
  };
  const auto confirmed = PlaySequence(services).confirm_upnp_play_started(kUrl, "http://s/1", "", {});
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message,
            "play sequence services incomplete: poll_transport_after_play, network_session_transcode_failed, "
            "schedule_incident_snapshot");
}

}  // namespace
}  // namespace corvane::soap
