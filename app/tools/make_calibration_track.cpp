// Writes the multi-room calibration track: 10 s of 44.1 kHz 16-bit stereo FLAC, a quiet
// 1 kHz tone with a short, louder click at the start of every second, so a listener (or a
// microphone) hears when each room's second begins.
//
//   make-calibration-track OUTPUT.flac

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "audio/pcm_flac.hpp"
#include "common/fs.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-calibration-track OUTPUT.flac\n");
    return 2;
  }
  constexpr std::uint32_t kRate = 44100;
  constexpr std::uint32_t kSeconds = 10;
  constexpr std::uint32_t kFrames = kRate * kSeconds;
  constexpr std::uint32_t kClickFrames = kRate / 100;  // 10 ms
  std::vector<std::int32_t> samples;
  samples.reserve(std::size_t{kFrames} * 2);
  for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
    const double t = static_cast<double>(frame) / kRate;
    const bool click = frame % kRate < kClickFrames;
    const double amplitude = click ? 0.5 : 0.1;
    const double frequency = click ? 2000.0 : 1000.0;
    const auto value = static_cast<std::int32_t>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency * t)));
    samples.push_back(value);
    samples.push_back(value);
  }
  std::string body;
  auto encoder = pcm_flac::start_encoder(pcm_flac::default_settings(2, 16, kRate, kFrames),
                                         [&](std::span<const std::uint8_t> bytes) -> Status {
                                           body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                           return {};
                                         });
  if (!encoder) {
    std::fprintf(stderr, "make-calibration-track: %s\n", encoder.error().message.c_str());
    return 1;
  }
  if (Status encoded = pcm_flac::encode(**encoder, samples); !encoded) {
    std::fprintf(stderr, "make-calibration-track: %s\n", encoded.error().message.c_str());
    return 1;
  }
  if (Status finished = pcm_flac::finish(**encoder); !finished) {
    std::fprintf(stderr, "make-calibration-track: %s\n", finished.error().message.c_str());
    return 1;
  }
  if (Status written = fs::write_file_atomic(argv[1], body); !written) {
    std::fprintf(stderr, "make-calibration-track: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
