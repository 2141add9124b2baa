#include "renderers/capabilities/network_dsd_ladder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/device_profile_table.hpp"
#include "renderers/capabilities/network_dsd_in_play_ladder.hpp"
#include "upnp/protocol_info.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/log_test_support.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::renderer_capabilities::network_dsd_ladder {
namespace {

using network_dsd_in_play_ladder::build_network_dsd_routes_or_error;
using network_dsd_in_play_ladder::now_playing_format_label;
using network_dsd_in_play_ladder::tried_label_for_route;

class NetworkDsdLadderTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    verified_.emplace(root_);
  }

  RouteInputs dsd(std::string name, std::vector<std::string> sinks, std::uint32_t rate = 2822400) {
    RouteInputs made;
    made.path = "/music/a.dsf";
    made.mime = "application/octet-stream";
    made.name = std::move(name);
    made.renderer_id = "uuid:renderer-1";
    made.profile = profile_of(made);
    if (!sinks.empty()) made.caps = parse_protocol_info(sinks);
    made.sink_protocols = std::move(sinks);
    made.dsd_rate = rate;
    made.verified = &*verified_;
    return made;
  }

  // The profile the inputs' strings give, as a learned record carries it.
  static device_profile::DeviceProfile profile_of(const RouteInputs& inputs) {
    return device_profile::match_device_profile(
        {.manufacturer = inputs.manufacturer, .model = inputs.model, .name = inputs.name, .id = inputs.renderer_id});
  }

  static std::vector<NetworkDsdRung> rungs(const RouteInputs& request) {
    std::vector<NetworkDsdRung> found;
    for (const auto& plan : ordered_dsd_rung_plans(request)) found.push_back(plan.rung);
    return found;
  }

  std::optional<verified_device_formats::VerifiedFormatStore> verified_;
};

using R = NetworkDsdRung;

TEST_F(NetworkDsdLadderTest, rungs_are_admitted_by_identity_formats_and_rates) {
  const std::vector<std::string> wav_and_flac = {"http-get:*:audio/wav:rate=192000", "http-get:*:audio/flac:*"};
  EXPECT_EQ(rungs(dsd("Aurender N20", {})), (std::vector{R::NativeUnadvertised, R::PcmConverted}));
  const auto native = ordered_dsd_rung_plans(dsd("Aurender N20", {}))[0].route;
  EXPECT_EQ(native.label, "direct DSD (native, unadvertised MIME)");
  EXPECT_EQ(native.mime, "audio/x-dsf");

  const auto plans = ordered_dsd_rung_plans(dsd("Den", wav_and_flac));
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].rung, R::DopWav);
  EXPECT_EQ(plans[0].route.label, "DoP in LPCM WAV (176400 Hz)");
  EXPECT_EQ(plans[0].route.transcode, RendererTranscode::DsdToDopWav);
  EXPECT_EQ(plans[1].route.mime, "audio/flac");
  EXPECT_EQ(plans[1].route.label, "DSD → PCM (converted, up to 176400 Hz)");
  // The raw texts alone give the same answer.
  auto raw_only = dsd("Den", {"http-get:*:AUDIO/WAV:rate=+192000;channels=2", "http-get:*:audio/flac:*"});
  raw_only.caps.reset();
  EXPECT_EQ(rungs(raw_only), (std::vector{R::DopWav, R::PcmConverted}));
  const auto dsd128 = ordered_dsd_rung_plans(dsd("Den", wav_and_flac, 5644800));
  ASSERT_EQ(dsd128.size(), 1u);
  EXPECT_EQ(dsd128[0].route.label, "DSD → PCM (converted, up to 176400 Hz)");
  const auto odd_rate = ordered_dsd_rung_plans(dsd("Den", {"http-get:*:audio/L16:rate=125000",
                                                           "http-get:*:audio/flac:*"}, 2000000));
  ASSERT_EQ(odd_rate.size(), 2u);
  EXPECT_EQ(odd_rate[0].rung, R::DopWav);
  // An odd DSD rate halves to what the decimation delivers, and the label says that rate.
  EXPECT_EQ(odd_rate[1].route.label, "DSD → PCM (converted, up to 125000 Hz)");

  EXPECT_TRUE(rungs(dsd("Den", {"http-get:*:video/mp4:*"})).empty());
  // LPCM without a rate never carries DoP.
  EXPECT_TRUE(rungs(dsd("Den", {"http-get:*:audio/wav:*"})).empty());
  auto local = dsd("Aurender", {});
  local.transport_type = "local-native";
  EXPECT_TRUE(rungs(local).empty());
}

TEST_F(NetworkDsdLadderTest, pcm_rung_is_offered_only_where_its_flac_is_accepted) {
  // A renderer taking WAV but not FLAC would be told "audio/wav" for a FLAC stream.
  EXPECT_EQ(rungs(dsd("Den", {"http-get:*:audio/wav:rate=192000"})), (std::vector{R::DopWav}));
  EXPECT_TRUE(rungs(dsd("Den", {"http-get:*:audio/L16;rate=44100;channels=2:*"})).empty());
}

TEST_F(NetworkDsdLadderTest, persisted_rung_goes_first_when_admitted_and_force_pcm_leaves_only_pcm) {
  const auto with_rung = [&](std::string name, std::vector<std::string> sinks, std::string persisted) {
    auto request = dsd(std::move(name), std::move(sinks));
    request.device_settings.emplace();
    request.device_settings->network_dsd_rung = std::move(persisted);
    return request;
  };
  EXPECT_EQ(rungs(with_rung("Aurender", {}, "pcm_converted")), (std::vector{R::PcmConverted, R::NativeUnadvertised}));
  EXPECT_EQ(rungs(with_rung("Aurender", {}, "dop_wav")), (std::vector{R::NativeUnadvertised, R::PcmConverted}));
  EXPECT_EQ(rungs(with_rung("Plain", {"http-get:*:audio/flac:*"}, "DOP_WAV")), (std::vector{R::PcmConverted}));
  EXPECT_EQ(rungs(with_rung("Plain", {"http-get:*:audio/flac:*"}, "native_unadvertised")),
            (std::vector{R::NativeUnadvertised, R::PcmConverted}));
  auto forced = dsd("Den", {"http-get:*:audio/x-dsd:*", "http-get:*:audio/flac:*", "http-get:*:audio/wav:rate=384000"});
  forced.force_pcm_for_dsd = true;
  EXPECT_EQ(rungs(forced), (std::vector{R::PcmConverted}));
}

TEST_F(NetworkDsdLadderTest, native_by_maker_tokens_advertised_dsd_or_a_verified_entry) {
  EXPECT_EQ(rungs(dsd("Living Room", {}))[0], R::PcmConverted);
  auto by_model = dsd("Living Room", {});
  by_model.model = "AURALiC ARIES G2";
  by_model.profile = profile_of(by_model);
  EXPECT_EQ(rungs(by_model)[0], R::NativeUnadvertised);
  auto by_id = dsd("Living Room", {});
  by_id.renderer_id = "uuid:lumin-t2";
  by_id.profile = profile_of(by_id);
  EXPECT_EQ(rungs(by_id)[0], R::NativeUnadvertised);
  ASSERT_TRUE(verified_->save({"uuid:renderer-1", 2822400, 1, "dsd_native", std::nullopt, std::nullopt}));
  const auto verified = ordered_dsd_rung_plans(dsd("Living Room", {"http-get:*:audio/flac:*"}));
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_EQ(verified[0].rung, R::NativeUnadvertised);
  const auto advertised = ordered_dsd_rung_plans(dsd("Den", {"http-get:*:audio/x-dsd:*"}));
  EXPECT_EQ(advertised[0].route.label, "direct DSD");
}

TEST_F(NetworkDsdLadderTest, failure_texts_routes_and_labels) {
  auto local = dsd("Den", {});
  local.transport_type = "local-native";
  local.path = "/music/a.DFF";
  const auto failed = route_dsd_for_network(local);
  const std::string all_three =
      "DSD could not be delivered to this renderer. Tried: native DSF/DFF; then DoP in LPCM WAV; then DSD → PCM "
      "(converted).";
  EXPECT_EQ(failed.error, all_three);
  EXPECT_EQ(failed.label, all_three);
  EXPECT_EQ(failed.mime, "audio/x-dff");
  EXPECT_FALSE(failed.dsd_rung);
  const auto none = build_network_dsd_routes_or_error(local);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "DSD could not be delivered to this renderer.");
  EXPECT_EQ(all_rungs_failed_message({}), "DSD could not be delivered to this renderer.");
  EXPECT_EQ(all_rungs_failed_message({"native DSF/DFF", "DSD → PCM (converted)"}),
            "DSD could not be delivered to this renderer. Tried: native DSF/DFF; then DSD → PCM (converted).");

  const auto routes = build_network_dsd_routes_or_error(dsd("Aurender", {}));
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ(tried_label_for_route((*routes)[0]), "native DSF/DFF");
  EXPECT_EQ(tried_label_for_route((*routes)[1]), "DSD → PCM (converted)");
  LocalFormatRoute plain;
  plain.label = "direct";
  EXPECT_EQ(tried_label_for_route(plain), "direct");

  LocalFormatRoute dop;
  dop.dsd_rung = R::DopWav;
  LocalFormatRoute pcm;
  pcm.dsd_rung = R::PcmConverted;
  EXPECT_EQ(now_playing_format_label(dop, 11289600), "DoP 705 kHz");
  EXPECT_EQ(now_playing_format_label(dop, 2822400), "DoP 176 kHz");
  // The proxy decimates every DSD rate to 176,400 Hz: the label says what the renderer gets.
  EXPECT_EQ(now_playing_format_label(pcm, 22579200), "DSD512 → PCM 176.4 kHz");
  EXPECT_EQ(now_playing_format_label(pcm, 2822400), "DSD64 → PCM 176.4 kHz");
  EXPECT_EQ(now_playing_format_label((*routes)[0], 2822400), std::nullopt);
  EXPECT_EQ(native_dsd_mime("/x.dsf", "audio/x-dsd"), "audio/x-dsd");
}

TEST_F(NetworkDsdLadderTest, working_rung_is_recorded_on_the_renderer_and_saved) {
  auto state = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                                root_);
  {
    auto guard = state->lock();
    ASSERT_TRUE(guard.ok());
    renderer::Renderer record;
    record.id = "r-dsd";
    (**guard).renderers.emplace(record.id, record);
  }
  ASSERT_TRUE(persist_successful_rung(*state, "r-dsd", R::DopWav));
  ASSERT_TRUE(persist_successful_rung(*state, "r-unregistered", R::PcmConverted));
  {
    auto guard = state->lock();
    EXPECT_EQ((**guard).renderers.at("r-dsd").network_dsd_rung, R::DopWav);
    EXPECT_EQ((**guard).device_settings.at("r-unregistered").network_dsd_rung, "pcm_converted");
  }
  const auto saved = state::load_device_settings(root_);
  EXPECT_EQ(saved.at("r-dsd").network_dsd_rung, "dop_wav");
}

// Common FLAC decoders refuse 352.8 kHz and up: the proxy decimates every DSD rate to
// 176.4 kHz, and the rate told to the renderer follows.
TEST(NetworkDsdPcmRate, FollowsTheProxysDecimation) {
  EXPECT_EQ(pcm_rate_for(2822400, std::nullopt, {}), 176400u);
  EXPECT_EQ(pcm_rate_for(5644800, std::nullopt, {}), 176400u);
  EXPECT_EQ(pcm_rate_for(11289600, std::nullopt, {}), 176400u);
  EXPECT_EQ(pcm_rate_for(22579200, std::nullopt, {}), 176400u);
}

// The PCM rung's rate follows what the renderer lists: 176.4 kHz first, then 88.2 kHz; the
// route, its label and the now-playing text all carry it.
TEST_F(NetworkDsdLadderTest, the_pcm_rate_is_the_listed_one_176400_before_88200) {
  const std::string flac = "http-get:*:audio/flac:*";
  const struct {
    const char* what;
    std::vector<std::string> sinks;
    std::uint32_t dsd_rate;
    std::uint32_t expected;
  } cases[] = {
      {"nothing listed", {}, 2822400, 176400},
      {"FLAC without rates", {flac}, 2822400, 176400},
      {"88.2 kHz in the fourth field", {flac, "http-get:*:audio/wav:rate=88200"}, 2822400, 88200},
      {"88.2 kHz in the MIME's parameters", {flac, "http-get:*:audio/L16;rate=88200;channels=2:*"}, 5644800, 88200},
      {"on a FLAC entry", {"http-get:*:audio/flac:rate=88200"}, 22579200, 88200},
      {"both listed", {flac, "http-get:*:audio/wav:rate=88200", "http-get:*:audio/wav:rate=176400"}, 2822400, 176400},
      {"other rates only", {flac, "http-get:*:audio/wav:rate=96000;channels=2"}, 2822400, 176400},
      // A 48 kHz-family DSD rate does not decimate to 88.2 kHz: it comes out at 96 kHz, and the
      // renderer is told so rather than 176.4 kHz.
      {"88.2 kHz for DSD at 3.072 MHz", {flac, "http-get:*:audio/wav:rate=88200"}, 3072000, 96000},
      {"nothing listed, DSD at 6.144 MHz", {}, 6144000, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pcm_rate_for(c.dsd_rate, c.sinks.empty() ? std::nullopt : std::optional(parse_protocol_info(c.sinks)),
                           c.sinks),
              c.expected);
    // The raw texts alone give the same answer.
    EXPECT_EQ(pcm_rate_for(c.dsd_rate, std::nullopt, c.sinks), c.expected);
    const auto route = plan_for_rung(R::PcmConverted, "/music/a.dsf", "audio/x-dsf",
                                     c.sinks.empty() ? std::nullopt : std::optional(parse_protocol_info(c.sinks)),
                                     c.sinks, c.dsd_rate);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->pcm_rate, c.expected);
    EXPECT_EQ(route->label, fmt::format("DSD → PCM (converted, up to {} Hz)", c.expected));
  }
  const auto low = plan_for_rung(R::PcmConverted, "/music/a.dsf", "audio/x-dsf", std::nullopt,
                                 {flac, "http-get:*:audio/wav:rate=88200"}, 2822400);
  EXPECT_EQ(now_playing_format_label(*low, 2822400), "DSD64 → PCM 88.2 kHz");
}

}  // namespace
}  // namespace corvane::renderer_capabilities::network_dsd_ladder
