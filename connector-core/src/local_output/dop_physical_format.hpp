#pragma once
// The DoP open's physical format: of the integer formats the held device advertises at the
// DoP carrier rate, the first its hardware parameters take, stream by stream, with one
// re-enumeration of the device's formats when a set finds the stream gone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_output/audio_devices.hpp"
#include "local_output/macos_dop_stream.hpp"

namespace corvane::exclusive_audio {

// What the abort report tells of the last physical-format pass that took a format.
struct DopPhysicalFormatAttempt {
  std::vector<std::uint32_t> output_stream_ids;
  std::vector<macos_dop_stream::StreamSetAttempt> set_attempts;
  std::uint32_t target_stream_id = 0;
};

// The sample layout DoP words are written in: "int24-packed" (S24_3LE), "int24-in32" (the
// 24 bits high in a 32-bit word, S32_LE), "int32" (the 24 bits low and sign-extended, S24_LE);
// none for a float or otherwise unmappable view.
std::optional<std::string_view> render_format_label(const macos_dop_stream::AsbdView& view);

struct DopFormatNegotiation {
  std::vector<macos_dop_stream::DopStreamCandidate> candidates;
  std::vector<std::uint32_t> output_stream_ids;
  macos_dop_stream::AsbdView chosen;
  std::uint32_t chosen_stream_id = 0;
  std::string sample_format;
  macos_dop_stream::AdvertisedFormats advertised;
};

struct DopFormatSet {
  macos_dop_stream::AsbdView view;
  std::uint32_t stream_id = 0;
  std::string sample_format;
  DopPhysicalFormatAttempt attempt;
};

// The error code of a set whose format took but whose PCM could not be prepared: the
// device's initialisation failed, not its format.
inline constexpr std::string_view kPrepareFailed = "dop_prepare_failed";

std::vector<std::uint32_t> output_stream_ids(platform::audio_output::DeviceHandle& device);

Result<DopFormatNegotiation> negotiate_dop_integer_format_on_device(platform::audio_output::DeviceHandle& device,
                                                                    const audio_devices::DeviceIdentity& identity,
                                                                    std::uint32_t carrier_rate, std::uint32_t channels);

// Tries the plan's entries in order; every failed set is appended to `attempts`.
Result<DopFormatSet> try_physical_format_walk(platform::audio_output::DeviceHandle& device,
                                              const audio_devices::DeviceIdentity& identity,
                                              const DopFormatNegotiation& negotiation, std::uint32_t carrier_rate,
                                              std::vector<macos_dop_stream::StreamSetAttempt>& attempts);

Result<DopFormatSet> set_dop_physical_format_with_retry(platform::audio_output::DeviceHandle& device,
                                                        const audio_devices::DeviceIdentity& identity,
                                                        std::uint32_t carrier_rate, std::uint32_t channels);

}  // namespace corvane::exclusive_audio
