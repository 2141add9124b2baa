#include "upnp/protocol_info.hpp"

#include <gtest/gtest.h>

namespace corvane::renderer_capabilities {
namespace {

RendererCapability only_entry(const std::string& text) {
  const auto parsed = parse_protocol_info({text});
  EXPECT_EQ(parsed.entries.size(), 1u) << text;
  return parsed.entries.empty() ? RendererCapability{} : parsed.entries.front();
}

TEST(ProtocolInfo, entries_are_split_into_fields_and_fourth_field_parameters) {
  auto flac = only_entry("http-get:*:audio/flac:*");
  EXPECT_EQ(flac.protocol, "http-get");
  EXPECT_EQ(flac.network, "*");
  EXPECT_EQ(flac.mime, "audio/flac");
  EXPECT_EQ(flac.dlna_pn, std::nullopt);

  auto l16 = only_entry("  http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM  ");
  EXPECT_EQ(l16.raw, "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM");
  EXPECT_EQ(l16.mime, "audio/L16;rate=44100;channels=2");
  EXPECT_EQ(l16.dlna_pn, "LPCM");
  EXPECT_EQ(l16.rate, std::nullopt);
  // No-break, ideographic and line-separator spaces pad entries too.
  EXPECT_EQ(only_entry("\xC2\xA0http-get:*:audio/flac:*\xE3\x80\x80\xE2\x80\xA8").raw, "http-get:*:audio/flac:*");

  auto wav = only_entry("http-get:*:audio/wav:rate=96000; channels=2 ;bitsPerSample=24");
  EXPECT_EQ(wav.rate, 96000u);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.bits_per_sample, 24u);

  EXPECT_EQ(only_entry("a:b:c:d:e").mime, "c");
  EXPECT_EQ(only_entry("http-get:*::*").mime, "");
}

TEST(ProtocolInfo, numbers_and_repeated_keys) {
  struct Case {
    const char* parameters;
    std::optional<std::uint32_t> rate;
  };
  const Case cases[] = {{"rate=+44100", 44100}, {"rate=-1", std::nullopt}, {"rate=+", std::nullopt},
                        {"rate=", std::nullopt}, {"rate=4294967296", std::nullopt}, {"RATE=44100", std::nullopt},
                        {"rate=48000;rate=x", 48000}, {"rate=1 2", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(only_entry(std::string("http-get:*:audio/wav:") + c.parameters).rate, c.rate) << c.parameters;
  }
  EXPECT_EQ(only_entry("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_PN=LPCM").dlna_pn, "LPCM");
}

TEST(ProtocolInfo, derived_lists_and_native_dsd) {
  const auto empty = parse_protocol_info({"http-get:*", "   ", ""});
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.advertises_native_dsd);

  const auto parsed = parse_protocol_info({"http-get:*:audio/flac:*", "http-get:*:audio/FLAC:*",
                                           "http-get:*:audio/flac:DLNA.ORG_PN=FLAC"});
  EXPECT_EQ(parsed.mime_types, (std::vector<std::string>{"audio/FLAC", "audio/flac"}));
  EXPECT_EQ(parsed.dlna_profiles, (std::vector<std::string>{"FLAC"}));
  EXPECT_TRUE(parse_protocol_info({"http-get:*:AUDIO/X-DSF:*"}).advertises_native_dsd);
  EXPECT_FALSE(parse_protocol_info({"http-get:*:audio/dsd;rate=2822400:*"}).advertises_native_dsd);
}

TEST(ProtocolInfo, mime_matching_goes_through_the_equivalence_table) {
  const std::vector<std::string> x_flac = {"http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC"};
  const auto caps = parse_protocol_info(x_flac);
  EXPECT_EQ(pick_protocol_info("audio/flac", caps, x_flac),
            (std::pair<std::string, std::string>{"audio/x-flac", x_flac[0]}));
  EXPECT_EQ(pick_protocol_info("audio/FLAC", caps, x_flac), std::nullopt);
  EXPECT_EQ(pick_protocol_info("audio/ogg", parse_protocol_info({"http-get:*:audio/ogg:*"}), {"http-get:*:audio/ogg:*"}),
            std::nullopt);

  const std::vector<std::string> both = {"http-get:*:audio/flac:*", "http-get:*:audio/x-flac:*"};
  EXPECT_EQ(pick_protocol_info("audio/x-flac", parse_protocol_info(both), both)->second, both[1]);

  const std::vector<std::string> dsf = {"http-get:*:application/x-dsf:*"};
  EXPECT_TRUE(renderer_supports_mime("audio/dsd", parse_protocol_info(dsf), dsf));

  // The raw strings are a second chance, read untrimmed.
  const std::vector<std::string> raw_only = {"http-get:*:audio/flac:*"};
  EXPECT_TRUE(renderer_supports_mime("audio/flac", parse_protocol_info({"http-get:*:audio/mpeg:*"}), raw_only));
  EXPECT_FALSE(renderer_supports_mime("audio/flac", std::nullopt, {" http-get:*: audio/flac :*"}));

  EXPECT_EQ(synonyms_for("audio/dff"),
            (std::vector<std::string_view>{"audio/dff", "application/x-dff", "audio/x-dff", "audio/x-dsd"}));
  EXPECT_EQ(renderer_supported_mime_count(std::nullopt, {"http-get:*:audio/flac:*",
                                                         "http-get:*:audio/flac:DLNA.ORG_PN=FLAC", "x:y"}),
            1u);
}

TEST(ProtocolInfo, dsd_paths) {
  EXPECT_TRUE(is_dsd_path("/music/a.DSF"));
  EXPECT_TRUE(is_dsd_path("/music/b.dff"));
  EXPECT_FALSE(is_dsd_path("/music/dsf"));
  EXPECT_FALSE(is_dsd_path("/music/a.dsf.zip"));
  EXPECT_FALSE(is_dsd_path("/music/.dsf"));
}

}  // namespace
}  // namespace corvane::renderer_capabilities
