#include "lib/flac/flac.hpp"

#include <FLAC++/encoder.h>

namespace corvane::flac {
namespace {

constexpr std::uint32_t kSubsetMaxBits = 24;
constexpr std::uint32_t kSubsetMaxRate = 655350;

}  // namespace

struct StreamEncoder::Impl final : public FLAC::Encoder::Stream {
  explicit Impl(ByteSink sink_in) : sink(std::move(sink_in)) {}

  ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t /*samples*/,
                                                  uint32_t /*current_frame*/) override {
    if (sink_error) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    if (auto written = sink(std::span<const std::uint8_t>(buffer, bytes)); !written) {
      sink_error = std::move(written).error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  Error failure() const {
    if (sink_error) return Error(sink_error->message, std::string(kWrite));
    return Error(get_state().resolved_as_cstring(*this), std::string(kEncode));
  }

  ByteSink sink;
  std::optional<Error> sink_error;
  std::uint32_t channels = 0;
  bool finished = false;
};

StreamEncoder::StreamEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamEncoder::~StreamEncoder() {
  // An encode abandoned half-way still releases libFLAC's buffers; its output is dropped.
  if (impl_ && !impl_->finished) {
    impl_->sink = [](std::span<const std::uint8_t>) { return Status(); };
    impl_->finish();
  }
}

Result<std::unique_ptr<StreamEncoder>> StreamEncoder::start(const EncoderSettings& settings, ByteSink sink) {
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

}  // namespace corvane::flac
