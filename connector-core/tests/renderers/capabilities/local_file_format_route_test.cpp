#include "renderers/capabilities/local_file_format_route.hpp"

#include <gtest/gtest.h>

#include "renderers/capabilities/verified_device_formats.hpp"
#include "upnp/protocol_info.hpp"
#include "model/device_profile_table.hpp"
#include "model/renderer.hpp"

namespace corvane::renderer_capabilities::local_file_format_route {
namespace {

RouteInputs inputs(std::string path, std::string mime, std::vector<std::string> sinks, std::string name = "Den",
                   std::string manufacturer = "Acme") {
  RouteInputs made;
  made.path = std::move(path);
  made.mime = std::move(mime);
  made.name = std::move(name);
  made.manufacturer = std::move(manufacturer);
  made.profile = device_profile::match_device_profile({made.manufacturer, "", made.name, ""});
  made.caps = parse_protocol_info(sinks);
  made.sink_protocols = std::move(sinks);
  return made;
}

TEST(LocalFileFormatRoute, routes_by_the_first_rule_that_holds) {
  struct Case {
    RouteInputs request;
    std::string label;
    std::string mime;
    std::optional<RendererTranscode> transcode;
  };
  const std::vector<std::string> flac_only = {"http-get:*:audio/flac:*"};
  const Case cases[] = {
      {inputs("/m/A.M4A", "audio/mp4", {"http-get:*:audio/mp4:*"}, "Den", "LINKPLAY TECHNOLOGY INC."),
       "transcode AAC → LPCM WAV", "audio/wav", RendererTranscode::AacToWavLpcm},
      {inputs("http://host/x.aac?sig=1", "audio/flac", flac_only, "Kitchen WiiM Mini"), "transcode AAC → LPCM WAV",
       "audio/wav", RendererTranscode::AacToWavLpcm},
      {inputs("/m/x.aac.flac", "audio/flac", flac_only, "Kitchen WiiM Mini"), "direct", "audio/flac", std::nullopt},
      {inputs("/m/a.dsf", "audio/dsf", {"http-get:*:audio/x-dsd:*", "http-get:*:audio/dsf:*"}), "direct DSD",
       "audio/dsf", std::nullopt},
      {inputs("/m/a.aif", "audio/aiff", {"http-get:*:audio/aiff:*"}), "direct", "audio/aiff", std::nullopt},
      {inputs("/m/a.aif", "audio/aiff", flac_only), "transcode AIFF → FLAC", "audio/flac", RendererTranscode::AiffToFlac},
      {inputs("/m/a.AIFC", "application/octet-stream", {}), "transcode AIFF → FLAC", "audio/flac",
       RendererTranscode::AiffToFlac},
      {inputs("/m/a.wav", "audio/x-wav", flac_only), "direct passthrough", "audio/x-wav", std::nullopt},
      {inputs("/m/a.wav", "audio/x-wav", {}), "direct", "audio/x-wav", std::nullopt},
      {inputs("/m/a.wav", "audio/WAV", flac_only), "direct", "audio/WAV", std::nullopt},
      {inputs("/m/a.mp3", "audio/mpeg", flac_only), "direct", "audio/mpeg", std::nullopt},
  };
  for (const auto& test : cases) {
    const auto route = route_local_file_format_with_dsd(test.request);
    EXPECT_EQ(route.label, test.label) << test.request.path;
    EXPECT_EQ(route.mime, test.mime) << test.request.path;
    EXPECT_EQ(route.transcode, test.transcode) << test.request.path;
    EXPECT_FALSE(route.error) << test.request.path;
    EXPECT_FALSE(route.dsd_rung) << test.request.path;
  }
}

TEST(LocalFileFormatRoute, dsd_goes_to_the_ladder_unless_the_renderer_lists_its_mime) {
  auto advertised = inputs("/m/a.dsf", "audio/dsf", {"http-get:*:audio/dsf:*"});
  advertised.force_pcm_for_dsd = true;
  EXPECT_EQ(route_local_file_format_with_dsd(advertised).label, "direct DSD");
  auto silent = inputs("/m/a.dsf", "audio/dsf", {});
  silent.name = "Aurender N20";
  silent.profile = device_profile::match_device_profile({silent.manufacturer, "", silent.name, ""});
  const auto route = route_local_file_format_with_dsd(silent);
  EXPECT_EQ(route.dsd_rung, NetworkDsdRung::NativeUnadvertised);
  EXPECT_EQ(route.label, "direct DSD (native, unadvertised MIME)");
}

TEST(LocalFileFormatRoute, next_track_route_puts_the_remembered_rung_first) {
  renderer::Renderer record;
  record.id = "r1";
  record.name = "Aurender N20";
  record.sink_protocols = {"http-get:*:audio/flac:*"};
  record.caps = parse_protocol_info(record.sink_protocols);
  // A directory with no file: nothing verified.
  verified_device_formats::VerifiedFormatStore verified(std::filesystem::path(::testing::TempDir()) / "no-verified-formats");
  EXPECT_EQ(setnext_format_route(verified, record, "/m/a.dsf", "audio/dsf", std::nullopt, false).dsd_rung,
            NetworkDsdRung::NativeUnadvertised);
  record.network_dsd_rung = NetworkDsdRung::PcmConverted;
  const auto route = setnext_format_route(verified, record, "/m/a.dsf", "audio/dsf", 5644800, false);
  EXPECT_EQ(route.dsd_rung, NetworkDsdRung::PcmConverted);
  EXPECT_EQ(route.label, "DSD → PCM (converted, up to 176400 Hz)");
}

}  // namespace
}  // namespace corvane::renderer_capabilities::local_file_format_route
