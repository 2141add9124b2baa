// The DIDL-Lite documents of the play roads and the records they are built from.
#include <gtest/gtest.h>

#include "playback/playback_strategy.hpp"
#include "playback/playback_upnp_didl.hpp"
#include "model/device_profile_table.hpp"
#include "playback/transport.hpp"

namespace corvane::transport {
namespace {

using playback_strategy::PlaybackStrategy;

TEST(Didl, full_document_escapes_texts_and_writes_only_given_attributes) {
  DidlItem item;
  item.title = "Salt & Pepper <live>";
  item.artist = "A \"B\"";
  item.album = "C'D";
  item.protocol_info = "http-get:*:audio/flac:*";
  item.duration_attr = format_duration_attr(3725);
  item.stream_url = "http://10.0.0.1:8888/stream/s/t/1?a=1&b=2";
  item.audio = resolve_stream_didl_audio_specs(5);
  const std::string didl = build_didl_lite(item);
  EXPECT_NE(didl.find("<dc:title>Salt &amp; Pepper &lt;live&gt;</dc:title>"), std::string::npos) << didl;
  EXPECT_NE(didl.find("<upnp:album>C&apos;D</upnp:album><upnp:class>"), std::string::npos) << didl;
  EXPECT_NE(didl.find("<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"1:02:05.000\" sampleFrequency=\"44100\" "
                      "nrAudioChannels=\"2\">http://10.0.0.1:8888/stream/s/t/1?a=1&amp;b=2</res>"),
            std::string::npos)
      << didl;
  EXPECT_EQ(didl.find("bitsPerSample"), std::string::npos);
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
}

TEST(Didl, duration_and_audio_specs_tables) {
  EXPECT_EQ(format_duration_attr(0), "");
  EXPECT_EQ(format_duration_attr(59), " duration=\"0:00:59.000\"");
  EXPECT_EQ(format_duration_attr(360000), " duration=\"100:00:00.000\"");
  EXPECT_EQ(resolve_stream_didl_audio_specs(27).sample_rate, 192000u);
  EXPECT_EQ(resolve_stream_didl_audio_specs(18).bits_per_sample, 24u);
  EXPECT_EQ(resolve_stream_didl_audio_specs(6).bits_per_sample, 16u);
  EXPECT_EQ(protocol_info_mime("http-get:*:audio/flac:*"), "audio/flac");
  EXPECT_EQ(protocol_info_mime("nocolons"), "unknown");
}

TEST(Didl, strategies_send_their_own_metadata) {
  playback_strategy::ResolvedUrls resolved;
  resolved.stream_url = "http://10.0.0.1:8888/stream/s/t/1";
  resolved.direct_url = "https://cdn.example/track.flac";
  resolved.protocol_info = "http-get:*:audio/flac:DLNA.ORG_PN=LPCM";
  resolved.format_id = 6;
  playback_strategy::TrackParams track;
  track.title = "T";
  using playback_upnp_didl::build_upnp_didl_for_strategy;
  using playback_upnp_didl::protocol_info_for_upnp_strategy;
  EXPECT_EQ(build_upnp_didl_for_strategy(PlaybackStrategy::BareUriProxied, track, resolved, "1"), "");
  const std::string simple = build_upnp_didl_for_strategy(PlaybackStrategy::SimpleMetadataProxied, track, resolved, "1");
  EXPECT_EQ(simple.find("xmlns:dlna"), std::string::npos);
  EXPECT_NE(simple.find("<res protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_PN=LPCM\">"), std::string::npos);
  EXPECT_EQ(protocol_info_for_upnp_strategy(PlaybackStrategy::LpcmWavProxied, resolved, "audio/flac"),
            "http-get:*:audio/wav:DLNA.ORG_PN=LPCM");
  resolved.protocol_info = "http-get:*:audio/L16;rate=44100;channels=2:*";
  EXPECT_EQ(protocol_info_for_upnp_strategy(PlaybackStrategy::LpcmWavProxied, resolved, "audio/flac"),
            resolved.protocol_info);
  resolved.protocol_info = "bad";
  EXPECT_EQ(protocol_info_for_upnp_strategy(PlaybackStrategy::WildcardProtocolProxied, resolved, "audio/flac"),
            "http-get:*:audio/flac:*");
  EXPECT_NE(build_upnp_didl_for_strategy(PlaybackStrategy::FullMetadataDirectUrl, track, resolved, "1")
                .find(">https://cdn.example/track.flac</res>"),
            std::string::npos);
}

TEST(StrategyRecords, json_forms_read_back_and_strangers_are_refused) {
  for (int code = 0; code < 8; ++code) {
    const auto strategy = static_cast<PlaybackStrategy>(code);
    EXPECT_EQ(playback_strategy::strategy_from_json_text(playback_strategy::strategy_to_json_text(strategy)), strategy);
  }
  EXPECT_EQ(playback_strategy::strategy_from_json_text("{\"BareUriProxied\":null}"), PlaybackStrategy::BareUriProxied);
  EXPECT_FALSE(playback_strategy::strategy_from_json_text("LpcmWavProxied"));
  EXPECT_FALSE(playback_strategy::strategy_from_json_text("\"lpcmWavProxied\""));
  EXPECT_FALSE(playback_strategy::strategy_from_json_text("{\"BareUriProxied\":1}"));
  EXPECT_EQ(playback_strategy::default_mime_for_format(7), "audio/mpeg");
  EXPECT_EQ(playback_strategy::default_mime_for_format(27), "audio/flac");
}

TEST(ProxyNeed, every_renderer_takes_https_through_the_proxy_with_a_reason) {
  const auto need = [](std::string_view name, std::string_view manufacturer, std::string_view id) {
    return renderer_needs_http_proxy(
        device_profile::match_device_profile({.manufacturer = manufacturer, .model = {}, .name = name, .id = id}));
  };
  EXPECT_EQ(need("WiiM Pro", "", "x").reason, "wiim");
  EXPECT_EQ(need("Living", "Sonos", "x").reason, "sonos");
  EXPECT_EQ(need("Living", "", "uuid:rincon_1").reason, "universal");
  EXPECT_TRUE(need("Living", "", "uuid:rincon_1").needed);
}

}  // namespace
}  // namespace corvane::transport
