#include "audio/flac_wav_transcode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio/decoded_pcm.hpp"
#include "lib/ffmpeg/ffmpeg.hpp"

namespace corvane::flac_wav_transcode {
namespace {

constexpr std::array<std::uint32_t, 11> kAacRates = {88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000};

Status decode_opened(Result<std::unique_ptr<ffmpeg::AudioDecoder>> opened, std::string_view format,
                     audio::BodyWriter& out) {
  if (!opened) {
    if (opened.error().code == ffmpeg::kNoAudioTrack) return fail("no audio track");
    return fail(fmt::format("probe: {}", opened.error().message));
  }
  ffmpeg::AudioDecoder& decoder = **opened;
  const ffmpeg::AudioTrack& track = decoder.track();
  CodecParameters codec;
  codec.is_aac_codec = track.is_aac;
  codec.sample_rate = track.sample_rate;
  codec.channels = track.channels;
  codec.extradata = track.extradata;
  auto parameters = resolve_aac_wav_params_before_decode(codec, format);
  if (!parameters) return std::move(parameters).error();
  if (auto opened_codec = decoder.open_codec(); !opened_codec) {
    return fail(fmt::format("codec: {}", opened_codec.error().message));
  }
  decoded_pcm::DecodeOptions options;
  options.rounding = decoded_pcm::Rounding::HalfAwayFromZero;
  options.skip_line = "[Proxy] FLAC decode skip: {}";
  options.fill_from_decoded = parameters->is_aac;
  return decoded_pcm::decode_to_wav16(decoder, {parameters->sample_rate, parameters->channels}, options, out);
}

std::string_view probe_hint(std::string_view format) { return format == "m4a" || format == "aac" ? "m4a" : "flac"; }

}  // namespace

std::string_view sniff_source_format(std::span<const std::uint8_t> head) {
  const auto starts = [&](std::size_t at, std::string_view text) {
    return head.size() >= at + text.size() && std::memcmp(head.data() + at, text.data(), text.size()) == 0;
  };
  if (starts(0, "fLaC")) return "flac";
  if (head.size() >= 8 && starts(4, "ftyp")) return "m4a";
  if (starts(0, "ID3") || (head.size() >= 2 && head[0] == 0xFF && head[1] >= 0xE0)) return "mp3";
  return "unknown";
}

Result<WavParameters> resolve_aac_wav_params_before_decode(const CodecParameters& codec, std::string_view format) {
  WavParameters parameters;
  parameters.is_aac = (format == "m4a" || format == "aac") && codec.is_aac_codec;
  parameters.sample_rate = codec.sample_rate;
  parameters.channels = codec.channels;
  if (!parameters.is_aac) {
    if (!parameters.sample_rate) return fail("missing sample rate");
    if (!parameters.channels) return fail("missing channels");
    return parameters;
  }
  if (parameters.sample_rate && parameters.channels) return parameters;
  if (codec.extradata.size() >= 2) {
    const unsigned index = ((codec.extradata[0] & 0x07u) << 1) | (codec.extradata[1] >> 7);
    const unsigned configuration = (codec.extradata[1] >> 3) & 0x0Fu;
    if (!parameters.sample_rate && index >= 1 && index <= 11) parameters.sample_rate = kAacRates[index - 1];
    if (!parameters.channels && configuration >= 1 && configuration <= 7) {
      parameters.channels = static_cast<std::uint16_t>(configuration);
    }
  }
  return parameters;
}

Status flac_bytes_to_wav(std::span<const std::uint8_t> input, audio::BodyWriter& out) {
  const std::string_view format = sniff_source_format(input);
  if (format == "mp3") return fail(fmt::format("unsupported LPCM source format_in={}", format));
  return decode_opened(ffmpeg::AudioDecoder::open_bytes(input, probe_hint(format)), format, out);
}

Status flac_file_to_wav(const std::filesystem::path& path, audio::BodyWriter& out) {
  std::array<std::uint8_t, 16> head{};
  std::size_t got = 0;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("read: {}", std::strerror(errno)));
    while (got < head.size()) {
      const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const std::string_view format = sniff_source_format(std::span<const std::uint8_t>(head.data(), got));
  if (format == "mp3") return fail(fmt::format("unsupported LPCM source format_in={}", format));
  return decode_opened(ffmpeg::AudioDecoder::open_file(path, probe_hint(format)), format, out);
}

}  // namespace corvane::flac_wav_transcode
