#include "proxy/network_format_serve.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/aiff_browser.hpp"
#include "audio/dop_encoder.hpp"
#include "audio/flac_wav_transcode.hpp"
#include "audio/network_dsd_transcode.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/media_replies.hpp"
#include "proxy/network_session_watch.hpp"

namespace corvane::proxy {
namespace {

using proxy_session::RendererTranscode;

Reply serve_aiff_as_flac(TranscodeCache& cache, NetworkSessionWatches& watches,
                         const std::optional<std::string>& range_header, const std::string& path, MediaFetch fetch) {
  const std::string session_id = fetch.session_id;
  auto outcome = cache.get_or_convert(
      transcode_cache_key(session_id, "AiffToFlac"),
      [&path](audio::BodyWriter& out) { return aiff_browser::aiff_to_flac(path, out); });
  if (!outcome) {
    const std::string& error = outcome.error().message;
    log_line(LogLevel::error, fmt::format("[Proxy] AIFF→FLAC transcode failed for {}: {}", path, error));
    // A renderer that stops on the 500 is then told the file could not be converted.
    note_network_session_transcode_failed(watches, session_id);
    write_beacon("error", "playback", "proxy network transcode",
                 {{"error", error}, {"format_in", "aiff"}, {"format_out", "flac"}, {"outcome", "failed"},
                  {"renderer_kind", "network"}});
    if (fetch.telemetry && fetch.store) {
      proxy_fetch_telemetry::finalize_session_fetch_telemetry(*fetch.store, session_id, std::move(*fetch.telemetry), 500,
                                                              kFlacContentType, 0, 0);
    }
    return Reply::fixed(kInternalError);
  }
  if (outcome->converted) {
    const std::uint64_t size = outcome->body->size();
    log_line(LogLevel::info, fmt::format("[Proxy] network transcode: format_in=aiff format_out=flac size={} session={} "
                                         "outcome=ok",
                                         size, session_id));
    write_beacon("info", "playback", "proxy network transcode",
                 {{"format_in", "aiff"}, {"format_out", "flac"}, {"outcome", "ok"}, {"renderer_kind", "network"},
                  {"size_bytes", size}});
  }
  return serve_cached_body(outcome->body, kFlacContentType, range_header, std::move(fetch),
                           log_flac_served(session_id));
}

// AAC in MP4, and a local FLAC whose renderer asked for LPCM, as 16-bit WAV.
Reply serve_as_wav_lpcm(TranscodeCache& cache, NetworkSessionWatches& watches,
                        const std::optional<std::string>& range_header, const std::string& path,
                        RendererTranscode transcode, MediaFetch fetch) {
  const std::string session_id = fetch.session_id;
  const bool is_flac = transcode == RendererTranscode::FlacToWavLpcm;
  auto outcome = cache.get_or_convert(
      transcode_cache_key(session_id, audio::debug_text(transcode)),
      [&path](audio::BodyWriter& out) { return flac_wav_transcode::flac_file_to_wav(path, out); });
  if (!outcome) {
    log_line(LogLevel::error, fmt::format("[Proxy] {}→WAV transcode failed for {}: {}", is_flac ? "FLAC" : "AAC", path,
                                          outcome.error().message));
    note_network_session_transcode_failed(watches, session_id);
    if (fetch.telemetry && fetch.store) {
      proxy_fetch_telemetry::finalize_session_fetch_telemetry(*fetch.store, session_id, std::move(*fetch.telemetry), 500,
                                                              kWavContentType, 0, 0);
    }
    return Reply::fixed(kInternalError);
  }
  if (outcome->converted) {
    log_line(LogLevel::info, fmt::format("[Proxy] network transcode: format_in={} format_out=wav_lpcm size={} "
                                         "session={} outcome=ok",
                                         is_flac ? "flac" : "aac", outcome->body->size(), session_id));
  }
  return serve_cached_body(outcome->body, kWavContentType, range_header, std::move(fetch), log_wav_served(session_id));
}

Reply serve_dsd_as_dop_wav(const std::optional<std::string>& range_header, const std::string& path, MediaFetch fetch) {
  auto opened = dsd_demuxer::FileDsdReader::open(path);
  if (!opened) return Reply::failed(fmt::format("open {}: {}", path, opened.error().message));
  std::shared_ptr<dsd_demuxer::DsdReader> reader(std::move(*opened));
  auto info = dsd_demuxer::parse_dsd_stream(*reader);
  if (!info) return Reply::failed(info.error().message);
  auto image = dop_encoder::dop_wav_image(*info);
  if (!image) return Reply::failed(image.error().message);
  const std::string session_id = fetch.session_id;
  auto produce = [reader, info = *info, image = *image](std::uint64_t first, std::uint64_t length,
                                                        const audio::ByteSink& sink) {
    return dop_encoder::write_dop_wav_range(*reader, info, image, first, length, sink);
  };
  return serve_computed_body(image->total_bytes(), kWavContentType, std::move(produce), range_header, std::move(fetch),
                             log_wav_served(session_id));
}

Reply serve_dsd_as_pcm_flac(TranscodeCache& cache, const std::optional<std::string>& range_header,
                            const std::string& path, std::uint32_t pcm_rate, MediaFetch fetch) {
  const std::string session_id = fetch.session_id;
  auto outcome = cache.get_or_convert(
      transcode_cache_key(session_id, dsd_pcm_flac_route_key(pcm_rate)), [&path, pcm_rate](audio::BodyWriter& out) {
        return network_dsd_transcode::encode_dsd_path_to_pcm_flac(path, out, pcm_rate);
      });
  // The renderer sees the connection close: a DSD route has no error answer.
  if (!outcome) return Reply::failed(outcome.error().message);
  return serve_cached_body(outcome->body, kFlacContentType, range_header, std::move(fetch),
                           log_flac_served(session_id));
}

}  // namespace

std::optional<Reply> try_serve_network_format_transcode(const ProxyContext& context,
                                                        const std::optional<std::string>& range_header,
                                                        const std::string& path, const std::string& session_id,
                                                        std::optional<RendererTranscode> transcode,
                                                        proxy_session::StreamConsumer consumer,
                                                        std::optional<proxy_fetch_telemetry::HeaderList> telemetry,
                                                        std::optional<std::uint32_t> dsd_pcm_rate) {
  if (consumer == proxy_session::StreamConsumer::Browser || !transcode) return std::nullopt;
  TranscodeCache& cache = *context.transcode_cache;
  MediaFetch fetch{session_id, std::move(telemetry), context.fetch_telemetry};
  switch (*transcode) {
    case RendererTranscode::AiffToFlac:
      return serve_aiff_as_flac(cache, *context.session_watches, range_header, path, std::move(fetch));
    case RendererTranscode::FlacToWavLpcm:
    case RendererTranscode::AacToWavLpcm:
      return serve_as_wav_lpcm(cache, *context.session_watches, range_header, path, *transcode, std::move(fetch));
    case RendererTranscode::DsdToDopWav: return serve_dsd_as_dop_wav(range_header, path, std::move(fetch));
    case RendererTranscode::DsdToPcmFlac:
      return serve_dsd_as_pcm_flac(cache, range_header, path, dsd_pcm_rate.value_or(dsd_demuxer::kNetworkPcmRate),
                                   std::move(fetch));
  }
  return std::nullopt;
}

}  // namespace corvane::proxy
