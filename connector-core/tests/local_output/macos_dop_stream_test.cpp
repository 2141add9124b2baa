// The DoP format walk's vocabulary: status labels, the property and format lines, the advertised
// list, which formats can carry DoP and the order the walk tries them in, and its failure text.

#include "local_output/macos_dop_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "local_output/dop_physical_format.hpp"
#include "local_output/hog_gate.hpp"

namespace corvane::macos_dop_stream {
namespace {

using Format = platform::audio_output::SampleFormat;

TEST(DopStreamVocabulary, statuses_are_labelled_by_their_errno_or_their_four_characters) {
  const std::pair<int, std::string> cases[] = {
      {0, "0 (ok)"},
      {-EBUSY, "EBUSY (device busy)"},
      {-EINVAL, "EINVAL (invalid argument)"},
      {-ENODEV, "ENODEV (no such device)"},
      {-10863, "'??" "?" "?' (-10863)"},
      {2003332927, "'who?' (2003332927)"},
      // Only the byte that is not printable shows as "?".
      {static_cast<int>(0x01216F62), "'?!ob' (18968418)"},
  };
  for (const auto& [status, label] : cases) EXPECT_EQ(hog_gate::os_status_label(status), label) << status;
}

TEST(DopStreamVocabulary, the_property_and_the_formats_read_as_their_lines) {
  EXPECT_EQ(physical_format_address(0).format_line(),
            "selector='FORMAT' (0x00000001) scope='playback' (0x00000000) element=0");
  const std::pair<AsbdView, std::string> cases[] = {
      {AsbdView::of(Format::S24_3LE, 176400, 2),
       "rate=176400 format_id='S24_3LE' (0x00000020) flags=0xc bpp=6 fpp=1 bpf=6 ch=2 bits=24 reserved=0"},
      {AsbdView::of(Format::S32_LE, 88200.5, 2),
       "rate=88200.5 format_id='S32_LE' (0x0000000a) flags=0x1c bpp=8 fpp=1 bpf=8 ch=2 bits=32 reserved=0"},
      {AsbdView::of(Format::S24_LE, 44100, 1),
       "rate=44100 format_id='S24_LE' (0x00000006) flags=0xc bpp=4 fpp=1 bpf=4 ch=1 bits=32 reserved=0"},
      {AsbdView::of(Format::FLOAT_LE, 48000, 2),
       "rate=48000 format_id='FLOAT_LE' (0x0000000e) flags=0x9 bpp=8 fpp=1 bpf=8 ch=2 bits=32 reserved=0"},
  };
  for (const auto& [view, line] : cases) EXPECT_EQ(view.format_line(), line);
  EXPECT_EQ(format_advertised_entry(3, {}), "stream 3: [none]");
  EXPECT_EQ(format_advertised_formats({}), "none");
  EXPECT_EQ(format_advertised_formats({{0, {AsbdView::of(Format::S16_LE, 44100, 2)}}, {1, {}}}),
            "stream 0: [rate=44100 format_id='S16_LE' (0x00000002) flags=0xc bpp=4 fpp=1 bpf=4 ch=2 bits=16 "
            "reserved=0]; stream 1: [none]");
}

// DoP words are 24 bits: packed 24 first, then 32-bit containers, never 16 bits or float, and
// only at a depth the hardware list shows at the carrier rate.
TEST(DopStreamVocabulary, candidates_carry_24_bits_at_the_carrier_and_the_plan_follows_the_listed_streams) {
  const auto pcm = [](double rate, std::uint32_t bits) { return audio_devices::HardwareFormat{rate, bits, 2, "pcm", {}}; };
  const std::vector<audio_devices::HardwareFormat> hardware = {pcm(176400, 16), pcm(176400, 24), pcm(176400, 32),
                                                               pcm(96000, 24)};
  const AdvertisedFormats advertised = {
      {12, {AsbdView::of(Format::S32_LE, 176400, 2), AsbdView::of(Format::S16_LE, 176400, 2),
            AsbdView::of(Format::FLOAT_LE, 176400, 2), AsbdView::of(Format::S24_3LE, 96000, 2)}},
      {10, {AsbdView::of(Format::S24_3LE, 176400, 2), AsbdView::of(Format::S24_LE, 176400, 1),
            AsbdView::of(Format::S24_3LE, 176400, 6)}},
      {7, {AsbdView::of(Format::S24_3LE, 176400, 2)}},
  };
  const auto candidates = collect_dop_stream_candidates(advertised, hardware, 2, 176400);
  std::vector<std::pair<std::uint32_t, Format>> got;
  for (const auto& candidate : candidates) got.emplace_back(candidate.stream_id, candidate.asbd.format);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, Format>>{
                     {7, Format::S24_3LE}, {10, Format::S24_3LE}, {10, Format::S24_LE}, {12, Format::S32_LE}}));
  EXPECT_EQ(exclusive_audio::render_format_label(candidates[0].asbd), "int24-packed");
  EXPECT_EQ(exclusive_audio::render_format_label(candidates[2].asbd), "int32");
  EXPECT_EQ(exclusive_audio::render_format_label(candidates[3].asbd), "int24-in32");
  EXPECT_EQ(exclusive_audio::render_format_label(AsbdView::of(Format::FLOAT_LE, 176400, 2)), std::nullopt);

  // Listed [12, 10]: stream 12 first, then 10; stream 7 is not listed and comes last. A view
  // differing only in rate is the same entry.
  auto with_twin = candidates;
  with_twin.push_back({AsbdView::of(Format::S32_LE, 176399.5, 2), 12, 1});
  const auto plan = build_physical_format_walk_plan({12, 10}, with_twin);
  std::vector<std::pair<std::uint32_t, Format>> order;
  for (const auto& [stream, view] : plan) order.emplace_back(stream, view.format);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, Format>>{
                       {12, Format::S32_LE}, {10, Format::S24_3LE}, {10, Format::S24_LE}, {7, Format::S24_3LE}}));
  EXPECT_TRUE(collect_dop_stream_candidates(advertised, {pcm(176400, 16)}, 2, 176400).empty());
}

TEST(DopStreamVocabulary, the_walk_failure_tells_its_attempts_and_the_hint_they_call_for) {
  const AdvertisedFormats advertised = {{0, {AsbdView::of(Format::S24_3LE, 176400, 2)}}};
  const std::string head = "exclusive_physical_format: walked ";
  const std::string advertised_text =
      " Advertised physical formats: stream 0: [rate=176400 format_id='S24_3LE' (0x00000020) flags=0xc bpp=6 fpp=1 "
      "bpf=6 ch=2 bits=24 reserved=0].";
  const StreamSetAttempt gone{"ENODEV (no such device)", 0, -ENODEV};
  const StreamSetAttempt refused{"EINVAL (invalid argument)", 1, -EINVAL};
  const std::pair<std::vector<StreamSetAttempt>, std::string> cases[] = {
      {{}, head + "0 output stream(s) on device_id=hw:CARD=D10,DEV=0 uid=\"u\" (ALSA listed [0, 1])" + advertised_text},
      {{gone, gone},
       head + "2 output stream(s) on device_id=hw:CARD=D10,DEV=0 uid=\"u\" (ALSA listed [0, 1]) — attempts: stream 0 → "
              "ENODEV (no such device); stream 0 → ENODEV (no such device). The device answered as gone (ENODEV) on "
              "every stream — its PCM sub-device went away between the format enumeration and the hw_params set (see "
              "the physical-format SET log)." + advertised_text},
      {{refused, gone},
       head + "2 output stream(s) on device_id=hw:CARD=D10,DEV=0 uid=\"u\" (ALSA listed [0, 1]) — attempts: stream 1 → "
              "EINVAL (invalid argument); stream 0 → ENODEV (no such device). Some streams answered as gone (ENODEV) "
              "at the hw_params set." + advertised_text},
      {{refused},
       head + "1 output stream(s) on device_id=hw:CARD=D10,DEV=0 uid=\"u\" (ALSA listed [0, 1]) — attempts: stream 1 → "
              "EINVAL (invalid argument). ALSA rejected the format as an unsupported hardware configuration (EINVAL)." +
           advertised_text},
  };
  for (const auto& [attempts, text] : cases) {
    EXPECT_EQ(format_physical_format_abort_detail("hw:CARD=D10,DEV=0", "u", {0, 1}, attempts, advertised), text);
  }
  EXPECT_EQ(format_physical_format_attempt_log("hw:CARD=D10,DEV=0", physical_format_address(0),
                                               AsbdView::of(Format::S24_3LE, 176400, 2), {}),
            "[ExclusiveAudio] physical-format SET object_id=hw:CARD=D10,DEV=0 selector='FORMAT' (0x00000001) "
            "scope='playback' (0x00000000) element=0 asbd={rate=176400 format_id='S24_3LE' (0x00000020) flags=0xc "
            "bpp=6 fpp=1 bpf=6 ch=2 bits=24 reserved=0} advertised=[none]");
}

}  // namespace
}  // namespace corvane::macos_dop_stream
