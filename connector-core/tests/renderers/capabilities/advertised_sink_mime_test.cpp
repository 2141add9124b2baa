#include "renderers/capabilities/advertised_sink_mime.hpp"

#include <gtest/gtest.h>

#include "model/device_profile_table.hpp"
#include "upnp/protocol_info.hpp"

namespace corvane::renderer_capabilities::advertised_sink_mime {
namespace {

using Sink = std::vector<std::string>;

device_profile::DeviceProfile sink_test_profile(const device_profile::DeviceStrings& strings) {
  return device_profile::match_device_profile(strings);
}

// The format diagnostic goes to the process's diagnostic log, in the test binary's own home.
class AdvertisedSinkMime : public ::testing::Test {};

TEST_F(AdvertisedSinkMime, codec_match_announces_the_advertised_synonym) {
  const Sink sink = {"http-get:*:audio/x-flac:*"};
  EXPECT_EQ(select_mime_and_protocol("audio/flac", std::nullopt, sink),
            (std::pair<std::string, std::string>{"audio/x-flac", "http-get:*:audio/x-flac:*"}));
}

TEST_F(AdvertisedSinkMime, fallback_rules_prefer_stereo_44k_lpcm_then_wav_then_mpeg) {
  struct Case {
    Sink sink;
    std::optional<std::string> raw;
  };
  const std::vector<Case> cases = {
      {{"http-get:*:audio/mpeg:*", "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM"},
       "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM"},
      {{"http-get:*:audio/L16;rate=48000;channels=2:*", "http-get:*:audio/L16;rate=44100;channels=1:*"},
       "http-get:*:audio/L16;rate=48000;channels=2:*"},
      {{"rtsp-rtp-udp:*:audio/L16:*", "http-get:*:audio/mpeg:*", "HTTP-GET:*:Audio/Wav:*"}, "HTTP-GET:*:Audio/Wav:*"},
      {{"http-get:*:audio/ogg:*", "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=LPCM"}, "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=LPCM"},
      {{"http-get:*:video/mp4:*"}, std::nullopt},
  };
  for (const auto& [sink, raw] : cases) {
    const auto picked = advertised_audio_fallback(std::nullopt, sink);
    EXPECT_EQ(picked ? std::optional(picked->second) : std::nullopt, raw) << sink.front();
  }
}

TEST_F(AdvertisedSinkMime, stream_is_never_announced_under_another_codec_family) {
  // WAV bytes announced as audio/L16 would play as raw big-endian samples: loud noise.
  const Sink lpcm_only = {"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM", "http-get:*:audio/mpeg:*"};
  EXPECT_EQ(select_mime_and_protocol("audio/wav", std::nullopt, lpcm_only),
            (std::pair<std::string, std::string>{"audio/wav", "http-get:*:audio/wav:*"}));
  EXPECT_EQ(resolve_setavt_protocol_info("audio/flac", std::nullopt, lpcm_only, {}, true),
            "http-get:*:audio/flac:*");
  // Within a family an advertised variant still stands in.
  EXPECT_EQ(select_mime_and_protocol("audio/wav", std::nullopt, {"http-get:*:audio/wave:*"}).second,
            "http-get:*:audio/wave:*");
  // Raw LPCM only at the stream's own rate and channel count.
  EXPECT_EQ(select_mime_and_protocol("audio/L16;rate=48000;channels=2", std::nullopt,
                                     {"http-get:*:audio/L16;rate=44100;channels=2:*", "http-get:*:audio/wav:*",
                                      "http-get:*:audio/L16;channels=2; rate=48000:*"})
                .second,
            "http-get:*:audio/L16;channels=2; rate=48000:*");
  EXPECT_EQ(select_mime_and_protocol("audio/L16;rate=48000;channels=2", std::nullopt,
                                     {"http-get:*:audio/L16;rate=44100;channels=2:*"})
                .second,
            "http-get:*:audio/L16;rate=48000;channels=2:*");
  EXPECT_NE(codec_family("audio/L16"), codec_family("audio/wav"));
  EXPECT_EQ(codec_family("audio/x-flac"), codec_family("AUDIO/FLAC"));
}

TEST_F(AdvertisedSinkMime, wildcard_when_nothing_fits) {
  EXPECT_EQ(select_mime_and_protocol("audio/flac", std::nullopt, {"http-get:*:video/mp4:*"}),
            (std::pair<std::string, std::string>{"audio/flac", "http-get:*:audio/flac:*"}));
  EXPECT_EQ(select_mime_and_protocol("audio/flac", std::nullopt, {}).second, "http-get:*:audio/flac:*");
  const auto caps = parse_protocol_info({"http-get:*:video/mp4:*"});
  EXPECT_EQ(select_mime_and_protocol("audio/flac", caps, {}).second, "http-get:*:audio/flac:*");
}

TEST_F(AdvertisedSinkMime, cloud_stream_gets_dlna_flags_unless_renderer_refuses_them) {
  EXPECT_EQ(resolve_setavt_protocol_info("audio/mpeg", std::nullopt, {}, sink_test_profile({"Acme", "", "", ""}), false),
            "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_FLAGS=01500000000000000000000000000000");
  EXPECT_EQ(resolve_setavt_protocol_info("audio/flac", std::nullopt, {}, sink_test_profile({"Acme", "", "", ""}), false),
            "http-get:*:audio/flac:DLNA.ORG_PN=FLAC;DLNA.ORG_FLAGS=01500000000000000000000000000000");
  EXPECT_EQ(resolve_setavt_protocol_info("audio/flac", std::nullopt, {}, sink_test_profile({"Acme", "", "", ""}), true), "http-get:*:audio/flac:*");
  EXPECT_EQ(resolve_setavt_protocol_info("audio/flac", std::nullopt, {"http-get:*:video/mp4:*"},
                                         sink_test_profile({"LINKPLAY TECHNOLOGY INC.", "", "", ""}), false),
            "http-get:*:audio/flac:*");
  EXPECT_EQ(resolve_setavt_protocol_info("audio/flac", std::nullopt, {}, sink_test_profile({"Denon", "Denon Home 150", "", ""}), false),
            "http-get:*:audio/flac:*");
}

}  // namespace
}  // namespace corvane::renderer_capabilities::advertised_sink_mime
