#include "lib/flac/flac.hpp"

#include <array>

#include <FLAC++/encoder.h>

namespace corvane::flac {
namespace {

constexpr std::uint32_t kSubsetMaxBits = 24;
constexpr std::uint32_t kSubsetMaxRate = 655350;

}  // namespace

struct StreamEncoder::Impl final : public FLAC::Encoder::Stream {
  explicit Impl(FrameSink sink_in) : sink(std::move(sink_in)) {}

  ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                                                  uint32_t /*current_frame*/) override {
    if (sink_error) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    if (auto written = sink(std::span<const std::uint8_t>(buffer, bytes), samples); !written) {
      sink_error = std::move(written).error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  Error failure() const {
    if (sink_error) return Error(sink_error->message, std::string(kWrite));
    return Error(get_state().resolved_as_cstring(*this), std::string(kEncode));
  }

  FrameSink sink;
  std::optional<Error> sink_error;
  std::uint32_t channels = 0;
  bool finished = false;
};

StreamEncoder::StreamEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamEncoder::~StreamEncoder() {
  // An encode abandoned half-way still releases libFLAC's buffers; its output is dropped.
  if (impl_ && !impl_->finished) {
    impl_->sink = [](std::span<const std::uint8_t>, std::uint32_t) { return Status(); };
    impl_->finish();
  }
}

Result<std::unique_ptr<StreamEncoder>> StreamEncoder::start(const EncoderSettings& settings, ByteSink sink) {
  return start_framed(settings, [sink = std::move(sink)](std::span<const std::uint8_t> bytes, std::uint32_t) {
    return sink(bytes);
  });
}

Result<std::unique_ptr<StreamEncoder>> StreamEncoder::start_framed(const EncoderSettings& settings, FrameSink sink) {
  auto impl = std::make_unique<Impl>(std::move(sink));
  impl->channels = settings.channels;
  Impl& encoder = *impl;
  bool accepted = encoder.is_valid();
  accepted = accepted && encoder.set_verify(false);
  accepted = accepted && encoder.set_streamable_subset(settings.bits_per_sample <= kSubsetMaxBits &&
                                                       settings.sample_rate <= kSubsetMaxRate);
  accepted = accepted && encoder.set_channels(settings.channels);
  accepted = accepted && encoder.set_bits_per_sample(settings.bits_per_sample);
  accepted = accepted && encoder.set_sample_rate(settings.sample_rate);
  accepted = accepted && encoder.set_compression_level(settings.compression_level);
  accepted = accepted && encoder.set_blocksize(settings.block_size);
  if (settings.max_lpc_order) accepted = accepted && encoder.set_max_lpc_order(*settings.max_lpc_order);
  if (settings.qlp_coeff_precision) {
    accepted = accepted && encoder.set_qlp_coeff_precision(*settings.qlp_coeff_precision);
  }
  if (settings.apodization) accepted = accepted && encoder.set_apodization(settings.apodization->c_str());
  if (settings.mid_side_stereo) {
    accepted = accepted && encoder.set_do_mid_side_stereo(*settings.mid_side_stereo) &&
               encoder.set_loose_mid_side_stereo(false);
  }
  if (settings.total_samples != 0) accepted = accepted && encoder.set_total_samples_estimate(settings.total_samples);
  if (!accepted) return Error(encoder.get_state().as_cstring(), std::string(kConfig));
  const ::FLAC__StreamEncoderInitStatus status = encoder.init();
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    std::string text = FLAC__StreamEncoderInitStatusString[status];
    if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) text = encoder.get_state().resolved_as_cstring(encoder);
    encoder.finished = true;
    return Error(std::move(text), std::string(kConfig));
  }
  return std::unique_ptr<StreamEncoder>(new StreamEncoder(std::move(impl)));
}

Status StreamEncoder::process_interleaved(std::span<const std::int32_t> samples) {
  if (impl_->channels == 0 || samples.empty()) return {};
  const auto frames = static_cast<std::uint32_t>(samples.size() / impl_->channels);
  if (!impl_->Impl::Stream::process_interleaved(samples.data(), frames)) return impl_->failure();
  return {};
}

Status StreamEncoder::finish() {
  if (impl_->finished) return {};
  impl_->finished = true;
  if (!impl_->Impl::Stream::finish()) return impl_->failure();
  if (impl_->sink_error) return impl_->failure();
  return {};
}

namespace {

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

const std::array<std::uint16_t, 256>& crc16_table() {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> built{};
    for (unsigned value = 0; value < 256; ++value) {
      std::uint16_t crc = static_cast<std::uint16_t>(value << 8);
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
      built[value] = crc;
    }
    return built;
  }();
  return table;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  const auto& table = crc16_table();
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ table[(crc >> 8) ^ byte]);
  return crc;
}

// FLAC's UTF-8-like coding of a frame number (up to 31 bits in six bytes).
std::vector<std::uint8_t> coded_number(std::uint64_t value) {
  if (value < 0x80) return {static_cast<std::uint8_t>(value)};
  int bytes = 2;
  while (bytes < 6 && value >= (1ull << (5 * bytes + 1))) ++bytes;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  for (int i = bytes - 1; i > 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x80 | (value & 0x3F));
    value >>= 6;
  }
  out[0] = static_cast<std::uint8_t>((0xFF00 >> bytes) | value);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> renumber_frame(std::span<const std::uint8_t> frame, std::uint64_t frame_number) {
  if (frame.size() < 7 || frame[0] != 0xFF || (frame[1] & 0xFE) != 0xF8 || (frame[1] & 0x01) != 0) {
    return fail("not a frame of a fixed-block-size stream");
  }
  if (frame_number >= (1ull << 31)) return fail("frame number beyond what a frame header holds");
  // The length of the coded number: the leading 1 bits of its first byte (none: one byte).
  const std::uint8_t lead = frame[4];
  std::size_t old_length = 1;
  if ((lead & 0x80) != 0) {
    old_length = 0;
    while (old_length < 8 && (lead & (0x80 >> old_length)) != 0) ++old_length;
    if (old_length < 2 || old_length > 6) return fail("bad frame number coding");
  }
  const unsigned block_code = frame[2] >> 4;
  const unsigned rate_code = frame[2] & 0x0F;
  const std::size_t extra = (block_code == 6 ? 1 : block_code == 7 ? 2 : 0) + (rate_code == 12 ? 1 : rate_code >= 13 && rate_code <= 14 ? 2 : 0);
  const std::size_t old_header = 4 + old_length + extra;
  if (frame.size() < old_header + 1 + 2) return fail("frame too short");
  const auto number = coded_number(frame_number);
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + 8);
  out.insert(out.end(), frame.begin(), frame.begin() + 4);
  out.insert(out.end(), number.begin(), number.end());
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(4 + old_length),
             frame.begin() + static_cast<std::ptrdiff_t>(old_header));
  out.push_back(crc8(out));
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(old_header + 1), frame.end() - 2);
  const std::uint16_t checksum = crc16(out);
  out.push_back(static_cast<std::uint8_t>(checksum >> 8));
  out.push_back(static_cast<std::uint8_t>(checksum & 0xFF));
  return out;
}

}  // namespace corvane::flac
