#include "renderers/capabilities/linkplay_aac.hpp"

#include <gtest/gtest.h>

#include "model/device_profile_table.hpp"

#include <vector>

namespace corvane::linkplay_aac {
namespace {

// The play road's strategy values stand in as letters; 'L' is the LPCM rung.
using Ladder = std::vector<char>;

TEST(LinkplayAac, recognises_aac_sources_and_linkplay_targets) {
  for (const char* mime : {"audio/mp4", "AUDIO/X-M4A", "audio/vnd.dlna.adts", "audio/mp4a-latm"}) {
    EXPECT_TRUE(is_aac_m4a_mime(mime)) << mime;
  }
  for (const char* mime : {"audio/mp4; codecs=aac", "audio/flac", "audio/aacp"}) EXPECT_FALSE(is_aac_m4a_mime(mime)) << mime;
  EXPECT_TRUE(is_aac_m4a_path("/music/Song.M4A"));
  EXPECT_TRUE(is_aac_m4a_path("http://host/x.aac?sig=1"));
  EXPECT_FALSE(is_aac_m4a_path("x.aac.flac"));
  EXPECT_FALSE(is_aac_m4a_path(".aa"));
  EXPECT_TRUE(is_aac_m4a_path(".mp4"));
  // The renderers whose AAC files go out as WAV: LinkPlay's maker string (ignoring ASCII case) or
  // "wiim" in the name.
  const auto transcodes = [](std::string_view manufacturer, std::string_view name) {
    return device_profile::match_device_profile({manufacturer, "", name, ""})
        .has(device_profile::DeviceFlag::wants_linkplay_aac_transcode);
  };
  EXPECT_TRUE(transcodes("LINKPLAY TECHNOLOGY INC.", "Den"));
  EXPECT_TRUE(transcodes("Other", "Kitchen WiiM Mini"));
  EXPECT_FALSE(transcodes("Linkplay Technology Inc. (OEM)", "Den"));
}

TEST(LinkplayAac, lpcm_transcode_by_source_then_format_id) {
  EXPECT_EQ(lpcm_transcode_for_source(5, "song.flac"), std::nullopt);
  EXPECT_EQ(lpcm_transcode_for_source(7, "song.flac"), std::nullopt);
  EXPECT_EQ(lpcm_transcode_for_source(6, "song.flac"), audio::RendererTranscode::FlacToWavLpcm);
  EXPECT_EQ(lpcm_transcode_for_source(5, "song.m4a"), audio::RendererTranscode::AacToWavLpcm);
}

TEST(LinkplayAac, lpcm_rung_is_kept_within_reach) {
  struct Case {
    Ladder ladder;
    bool is_aac;
    Ladder expected;
  };
  const Case cases[] = {
      {{'F', 'W'}, true, {'L', 'F', 'W'}},
      {{'F', 'W', 'L', 'B'}, true, {'L', 'F', 'W', 'B'}},
      {{'F', 'W', 'B', 'L'}, false, {'F', 'L', 'W', 'B'}},
      {{'F', 'L', 'W'}, false, {'F', 'L', 'W'}},
      {{'L', 'F'}, false, {'L', 'F'}},
      {{'F', 'W'}, false, {'F', 'W'}},
      {{}, true, {'L'}},
  };
  for (const auto& test : cases) {
    auto ladder = test.ladder;
    ensure_lpcm_reachable(ladder, 'L', test.is_aac);
    EXPECT_EQ(ladder, test.expected) << std::string(test.ladder.begin(), test.ladder.end());
  }
}

}  // namespace
}  // namespace corvane::linkplay_aac
