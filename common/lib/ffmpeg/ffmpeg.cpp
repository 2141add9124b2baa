#include "lib/ffmpeg/ffmpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

namespace corvane::ffmpeg {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;

void quiet_library_logging() {
  static std::once_flag once;
  // Our errors carry FFmpeg's texts; its own log lines would only reach stderr.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

Error make_error(std::string_view code, int av_code) { return Error(error_text(av_code), std::string(code)); }

SampleFormat sample_format_of(int format) {
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8: return SampleFormat::U8;
    case AV_SAMPLE_FMT_S16: return SampleFormat::S16;
    case AV_SAMPLE_FMT_S32: return SampleFormat::S32;
    case AV_SAMPLE_FMT_S64: return SampleFormat::S64;
    case AV_SAMPLE_FMT_FLT: return SampleFormat::F32;
    case AV_SAMPLE_FMT_DBL: return SampleFormat::F64;
    default: return SampleFormat::Unknown;
  }
}

// Where the demuxer reads from: a span in memory or an open file, both seekable.
struct InputSource {
  std::span<const std::uint8_t> bytes;
  int fd = -1;
  std::int64_t size = 0;
  std::int64_t position = 0;
  StreamRead stream;
  std::optional<std::string> stream_error;

  ~InputSource() {
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, std::uint8_t* buffer, int wanted) {
    auto& source = *static_cast<InputSource*>(opaque);
    if (source.stream) {
      auto got = source.stream(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(std::max(wanted, 0))));
      if (!got) {
        source.stream_error = got.error().message;
        return AVERROR(EIO);
      }
      if (*got == 0) return AVERROR_EOF;
      source.position += static_cast<std::int64_t>(*got);
      return static_cast<int>(*got);
    }
    if (source.position >= source.size) return AVERROR_EOF;
    const auto count = static_cast<int>(std::min<std::int64_t>(wanted, source.size - source.position));
    if (source.fd < 0) {
      std::memcpy(buffer, source.bytes.data() + source.position, static_cast<std::size_t>(count));
      source.position += count;
      return count;
    }
    while (true) {
      const ssize_t got = ::pread(source.fd, buffer, static_cast<std::size_t>(count), source.position);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return AVERROR(errno);
      if (got == 0) return AVERROR_EOF;
      source.position += got;
      return static_cast<int>(got);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto& source = *static_cast<InputSource*>(opaque);
    if (source.stream) return (whence & ~AVSEEK_FORCE) == AVSEEK_SIZE ? -1 : AVERROR(ENOSYS);
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return source.size;
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = source.position + offset; break;
      case SEEK_END: target = source.size + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    source.position = target;
    return target;
  }
};

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace

bool is_corrupt_packet(const Error& error) { return error.code == kCorruptPacket; }

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) != 0) return "FFmpeg error " + std::to_string(code);
  return text;
}

struct AudioDecoder::Impl {
  // Declared first so it outlives the contexts that read through it.
  std::unique_ptr<InputSource> source;
  std::unique_ptr<AVIOContext, IoContextDeleter> io;
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
  std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
  int stream_index = -1;
  AudioTrack track;
  DecodedAudio decoded;
  bool flushing = false;

  Status open(std::string_view extension_hint) {
    quiet_library_logging();
    if (!packet || !frame) return fail("out of memory", std::string(kProbe));
    // FFmpeg would take an empty input for whatever the extension names.
    if (source->size == 0 && !source->stream) return make_error(kProbe, AVERROR_EOF);
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return fail("out of memory", std::string(kProbe));
    io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, source.get(), &InputSource::read, nullptr,
                                &InputSource::seek));
    if (!io) {
      av_free(buffer);
      return fail("out of memory", std::string(kProbe));
    }
    if (source->stream) io->seekable = 0;
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return fail("out of memory", std::string(kProbe));
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only lends its extension to the probe.
    const std::string name = "input." + std::string(extension_hint.empty() ? "bin" : extension_hint);
    if (const int opened = avformat_open_input(&raw, name.c_str(), nullptr, nullptr); opened < 0) {
      if (source->stream_error) return fail(*source->stream_error, std::string(kProbe));
      return make_error(kProbe, opened);  // avformat_open_input frees the context on failure
    }
    format.reset(raw);
    if (const int found = avformat_find_stream_info(raw, nullptr); found < 0) return make_error(kProbe, found);
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      if (raw->streams[i]->codecpar->codec_id != AV_CODEC_ID_NONE) {
        stream_index = static_cast<int>(i);
        break;
      }
    }
    if (stream_index < 0) return fail("no audio track", std::string(kNoAudioTrack));
    const AVCodecParameters& parameters = *raw->streams[stream_index]->codecpar;
    track.codec_name = avcodec_get_name(parameters.codec_id);
    track.is_aac = parameters.codec_id == AV_CODEC_ID_AAC;
    if (parameters.sample_rate > 0) track.sample_rate = static_cast<std::uint32_t>(parameters.sample_rate);
    if (parameters.ch_layout.nb_channels > 0) {
      track.channels = static_cast<std::uint16_t>(std::min(parameters.ch_layout.nb_channels, 65535));
    }
    if (parameters.extradata != nullptr && parameters.extradata_size > 0) {
      track.extradata.assign(parameters.extradata, parameters.extradata + parameters.extradata_size);
    }
    track.bits_per_raw_sample = parameters.bits_per_raw_sample;
    const AVStream* stream = raw->streams[stream_index];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && parameters.sample_rate > 0) {
      track.total_frames = static_cast<std::uint64_t>(
          av_rescale_q(stream->duration, stream->time_base, AVRational{1, parameters.sample_rate}));
    }
    return {};
  }

  Status open_codec() {
    const AVCodecParameters* parameters = format->streams[stream_index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) return fail("no decoder for " + track.codec_name, std::string(kCodec));
    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec) return fail("out of memory", std::string(kCodec));
    if (const int copied = avcodec_parameters_to_context(codec.get(), parameters); copied < 0) {
      return make_error(kCodec, copied);
    }
    // One thread: frame threading costs more in hand-overs than it gains on FLAC's small frames.
    codec->thread_count = 1;
    if (const int opened = avcodec_open2(codec.get(), decoder, nullptr); opened < 0) return make_error(kCodec, opened);
    return {};
  }

  const DecodedAudio* describe_frame() {
    decoded.format = sample_format_of(frame->format);
    decoded.planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
    decoded.channels = static_cast<unsigned>(std::max(frame->ch_layout.nb_channels, 0));
    decoded.frames = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
    decoded.sample_rate = static_cast<std::uint32_t>(std::max(frame->sample_rate, 0));
    decoded.planes.clear();
    const unsigned planes = decoded.planar ? decoded.channels : 1;
    for (unsigned i = 0; i < planes; ++i) decoded.planes.push_back(frame->extended_data[i]);
    return &decoded;
  }

  Result<const DecodedAudio*> next() {
    if (!codec) return fail("decoder not opened", std::string(kDecode));
    while (true) {
      av_frame_unref(frame.get());
      const int received = avcodec_receive_frame(codec.get(), frame.get());
      if (received == 0) return describe_frame();
      if (received == AVERROR_EOF) return static_cast<const DecodedAudio*>(nullptr);
      if (received == AVERROR_INVALIDDATA) return make_error(kCorruptPacket, received);
      if (received != AVERROR(EAGAIN)) return make_error(kDecode, received);
      if (flushing) return static_cast<const DecodedAudio*>(nullptr);

      const int read = av_read_frame(format.get(), packet.get());
      if (read < 0 && source->stream_error) return fail(*source->stream_error, std::string(kPacket));
      if (read == AVERROR_EOF) {
        // The end of the input: drain what the decoder still holds.
        flushing = true;
        avcodec_send_packet(codec.get(), nullptr);
        continue;
      }
      if (read < 0) return make_error(kPacket, read);
      if (packet->stream_index != stream_index) {
        av_packet_unref(packet.get());
        continue;
      }
      const int sent = avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent == AVERROR_INVALIDDATA) return make_error(kCorruptPacket, sent);
      if (sent < 0 && sent != AVERROR(EAGAIN)) return make_error(kDecode, sent);
    }
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open_bytes(std::span<const std::uint8_t> bytes,
                                                               std::string_view extension_hint) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::make_unique<InputSource>();
  impl->source->bytes = bytes;
  impl->source->size = static_cast<std::int64_t>(bytes.size());
  if (auto opened = impl->open(extension_hint); !opened) return std::move(opened).error();
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open_file(const std::filesystem::path& path,
                                                              std::string_view extension_hint) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::make_unique<InputSource>();
  impl->source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (impl->source->fd < 0 || ::fstat(impl->source->fd, &info) != 0) {
    return fail(std::strerror(errno), std::string(kProbe));
  }
  impl->source->size = info.st_size;
  if (auto opened = impl->open(extension_hint); !opened) return std::move(opened).error();
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open_stream(StreamRead read, std::string_view extension_hint) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::make_unique<InputSource>();
  impl->source->stream = std::move(read);
  if (auto opened = impl->open(extension_hint); !opened) return std::move(opened).error();
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

const AudioTrack& AudioDecoder::track() const { return impl_->track; }
Status AudioDecoder::open_codec() { return impl_->open_codec(); }
Result<const DecodedAudio*> AudioDecoder::next() { return impl_->next(); }

}  // namespace corvane::ffmpeg
