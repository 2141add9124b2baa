#pragma once
// Ring samples to device words: the exact inverse of the producers' scaling (an integer sample
// s of b bits was stored as s / 2^(b-1)), so integer sources reach the device unchanged, left
// aligned in wider words, with no gain and no dither. DoP words (stored as word / 2^23) land
// with their marker in the top byte of the container.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio_output.hpp"

namespace corvane::local_output {

using platform::audio_output::SampleFormat;

// Converts min(samples, out / bytes per sample) samples (NaN as 0), and zero-fills the rest.
void write_device_samples(std::span<const float> samples, SampleFormat format, std::span<std::uint8_t> out);

// The device format for PCM of `bits` at `rate`: the narrowest accepted integer format that
// holds every bit, else the widest accepted one. None when the rate is not accepted at all.
std::optional<SampleFormat> choose_pcm_format(std::span<const platform::audio_output::AcceptedFormat> accepted,
                                              unsigned bits, std::uint32_t rate, unsigned channels);

// DoP silence (0x69 bytes under alternating markers) while the ring is short, so the DAC stays
// in DSD mode. Frames are filled as ring samples (word / 2^23), markers running on from
// `next_marker`, which is updated.
void fill_dop_idle(std::span<float> samples, unsigned channels, std::uint8_t& next_marker);

// The marker of a DoP sample (its word's top byte).
std::uint8_t dop_marker_of(float sample);

}  // namespace corvane::local_output
