#include "playback/dsd_honest_verification.hpp"

#include <gtest/gtest.h>

#include "local_output/exclusive_audio.hpp"
#include "playback/local_native_playback.hpp"
#include "proxy/proxy_session.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::dsd_honest_verification {
namespace {

constexpr std::string_view kTone = "https://cdn.example/test-tone/";

TEST(TestToneUrls, pcm_rates_and_dsd_intents_are_read_from_the_url) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> pcm = {
      {"http://x/test-tone/96000?x=1", 96000}, {"http://x/test-tone/+44100", 44100},
      {"http://x/test-tone/352800#a", 352800}, {"http://x/test-tone/88200", std::nullopt},
      {"http://x/test-tone/dsd64", std::nullopt}, {"http://x/test-tone/", std::nullopt},
      {"http://x/test-tone/+", std::nullopt},     {"http://x/test-tone/99999999999999999999", std::nullopt},
      {"http://x/track/96000", std::nullopt},
  };
  for (const auto& [url, rate] : pcm) EXPECT_EQ(local_native_playback::parse_test_tone_pcm_rate(url), rate) << url;

  using M = DsdDeliveryMethod;
  const std::vector<std::pair<std::string, std::optional<TestToneIntent>>> dsd = {
      {"dsd64", TestToneIntent{M::Native, 0}},
      {"dsd128?method=dop", TestToneIntent{M::Dop, 1}},
      {"dsd256/tone.dsf?method=dop&x=1", TestToneIntent{M::Dop, 2}},
      {"dsd128?a=1&method=native&method=dop", TestToneIntent{M::Native, 1}},
      {"dsd128?method=DOP", TestToneIntent{M::Native, 1}},
      {"dsd512?method=dop", std::nullopt},
      {"DSD64", std::nullopt},
      {"44100", std::nullopt},
  };
  for (const auto& [tail, intent] : dsd) {
    EXPECT_EQ(parse_test_tone_dsd_intent(std::string(kTone) + tail), intent) << tail;
  }
  EXPECT_EQ(test_tone_dsf_fetch_url("https://x/test-tone/dsd128?method=dop"), "https://x/test-tone/dsd128?method=native");
  EXPECT_EQ(test_tone_dsf_fetch_url("https://x/test-tone/dsd128?method=native"),
            "https://x/test-tone/dsd128?method=native");
}

TEST(DsdRouting, test_tones_follow_their_url_and_ordinary_requests_their_source) {
  const auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  auto tone = resolve_local_native_dsd_routing(state, "https://x/test-tone/dsd128?method=dop", "Any DAC", 44100,
                                               false, false);
  EXPECT_TRUE(tone.is_dsd);
  EXPECT_EQ(tone.rate_hz, 5'644'800u);
  EXPECT_EQ(tone.test_method, 1);
  EXPECT_EQ(tone.test_tier, 1);
  EXPECT_TRUE(tone.use_dop);
  EXPECT_EQ(tone.fetch_url, "https://x/test-tone/dsd128?method=native");
  EXPECT_FALSE(resolve_local_native_dsd_routing(state, "https://x/test-tone/dsd128?method=dop", "Any DAC", 0, true,
                                                false)
                   .use_dop);

  const auto ordinary = resolve_local_native_dsd_routing(state, "https://x/a.dsf", "Any DAC", 0, false, false);
  EXPECT_TRUE(ordinary.is_dsd);
  EXPECT_EQ(ordinary.rate_hz, 2'822'400u);
  EXPECT_EQ(ordinary.test_method, kNoTestTone);
  EXPECT_EQ(ordinary.fetch_url, "https://x/a.dsf");
  const auto pcm = resolve_local_native_dsd_routing(state, "https://x/a.flac", "Any DAC", 96000, false, false);
  EXPECT_FALSE(pcm.is_dsd);
  EXPECT_EQ(pcm.rate_hz, 96000u);
  EXPECT_FALSE(pcm.use_dop);
}

// A proxy session of a local file decides by the file's name, whatever the rate hint says; a
// network stream without a DSD session goes by the hint.
TEST(DsdRouting, proxy_sessions_of_local_files_decide_by_the_file_name) {
  const auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  auto sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  {
    auto map = sessions->lock();
    map->emplace("flacfile", proxy_session::ProxySession::local_file("/music/a.flac",
                                                                     proxy_session::StreamConsumer::Browser));
    map->emplace("dsffile", proxy_session::ProxySession::local_file("/music/b.dsf",
                                                                    proxy_session::StreamConsumer::Browser));
    auto flagged = proxy_session::ProxySession::https_network("https://cdn/x", "10.0.0.5");
    flagged.is_dsd = true;
    map->emplace("flagged", flagged);
  }
  state->lock().value()->proxy_sessions = sessions;
  EXPECT_FALSE(is_dsd_stream(state, "http://10.0.0.2:8888/stream/flacfile/t/1", 2'822'400));
  EXPECT_TRUE(is_dsd_stream(state, "http://10.0.0.2:8888/stream/dsffile/t/1", 44100));
  EXPECT_TRUE(is_dsd_stream(state, "http://10.0.0.2:8888/stream/flagged/t/1", 0));
  EXPECT_TRUE(is_dsd_stream(state, "https://cdn/stream-without-session", 2'822'400));
  EXPECT_FALSE(is_dsd_stream(state, "https://cdn/stream-without-session", 44100));
}

TEST(DsdTierCheck, the_opened_delivery_must_be_the_one_the_test_asked_for) {
  struct Case {
    bool dop;
    std::uint8_t tier;
    std::string mode;
    std::uint32_t rate;
    std::string error;  // empty: verified
  };
  const std::vector<Case> cases = {
      {true, 0, "dop", 176'400, ""},
      {true, 0, "dop", 352'800, "DSD test (DoP DSD64) expected carrier 176400 Hz; device opened at 352800 Hz."},
      {true, 1, "decimated_pcm", 352'800,
       "DSD test (DoP DSD128) requires DoP output; got decimated_pcm instead. This DAC may not accept DoP at this "
       "rate."},
      {false, 0, "native_dsd", 2'822'400, ""},
      {false, 2, "decimated_pcm", 352'800,
       "DSD test (native DSD256) requires native DSD to the DAC; got decimated_pcm instead."},
      {false, 0, "none", 0, "DSD test (native DSD64) requires native DSD output; got none."},
  };
  for (const auto& c : cases) {
    const auto verified = verify_dsd_test_tone_tier(c.dop, c.tier, c.mode, c.rate);
    EXPECT_EQ(verified ? std::string() : verified.error().message, c.error);
  }
  local_output::ExclusiveAudioEngine engine;
  EXPECT_TRUE(post_open::apply_exclusive_dsd_test_verify_after_open(engine, kNoTestTone, 0, "DAC", "Desk"));
}

}  // namespace
}  // namespace corvane::dsd_honest_verification
