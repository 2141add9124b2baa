#include "proxy/browser_aiff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/aiff_browser.hpp"
#include "common/fs.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/media_replies.hpp"

namespace corvane::proxy {
namespace {

constexpr std::string_view kFullDecodeOutcome = "full_decode";

void beacon(std::string_view level, nlohmann::json data) {
  data["format_out"] = "wav";
  data["renderer_kind"] = "browser";
  write_beacon(level, "playback", "proxy browser transcode", data);
}

Reply parse_failed(const std::string& path, std::string_view format_in, const std::string& error) {
  log_line(LogLevel::error, fmt::format("[Proxy] AIFF parse failed for {}: {}", path, error));
  beacon("error", {{"format_in", format_in}, {"outcome", "parse_failed"}, {"error", error}});
  return Reply::fixed(kInternalError);
}

Reply full_decode(TranscodeCache& cache, const std::string& path, const std::optional<std::string>& range_header, const std::string& session_id) {
  log_line(LogLevel::info,
           fmt::format("[Proxy] browser transcode: compressed AIFC — full decode to 16-bit WAV session={}", session_id));
  auto outcome = cache.get_or_convert(
      transcode_cache_key(session_id, "BrowserAifcDecode"),
      [&path](audio::BodyWriter& out) { return aiff_browser::decode_aiff_to_wav(path, out); });
  if (!outcome) {
    const std::string& error = outcome.error().message;
    log_line(LogLevel::error, fmt::format("[Proxy] browser AIFC full decode failed for {}: {}", path, error));
    beacon("error", {{"format_in", "aifc"}, {"outcome", fmt::format("{}_failed", kFullDecodeOutcome)}, {"error", error}});
    return Reply::fixed(kInternalError);
  }
  const std::uint64_t size = outcome->body->size();
  log_line(LogLevel::info, fmt::format("[Proxy] browser transcode: format_in=aifc format_out=wav renderer_kind=browser "
                                       "size={} session={} outcome={}_ok",
                                       size, session_id, kFullDecodeOutcome));
  beacon("info", {{"format_in", "aifc"}, {"outcome", fmt::format("{}_ok", kFullDecodeOutcome)}, {"size_bytes", size}});
  return serve_cached_body(outcome->body, kWavContentType, range_header, {session_id, std::nullopt, nullptr},
                           log_wav_served(session_id));
}

Reply downsample(TranscodeCache& cache, const std::string& path, const aiff_browser::AiffPcmLayout& layout,
                 const std::optional<std::string>& range_header, const std::string& session_id) {
  auto outcome = cache.get_or_convert(
      transcode_cache_key(session_id, "BrowserAiffDownsample"), [&](audio::BodyWriter& out) {
        return aiff_browser::downsample_aiff_pcm_to_wav(path, layout, kBrowserMaxAiffRate, out);
      });
  if (!outcome) {
    const std::string& error = outcome.error().message;
    log_line(LogLevel::error, fmt::format("[Proxy] AIFF browser downsample failed for {}: {}", path, error));
    beacon("error", {{"format_in", layout.format},
                     {"outcome", "downsample_failed"},
                     {"sample_rate", layout.sample_rate},
                     {"error", error}});
    return Reply::fixed(kInternalError);
  }
  const std::uint64_t size = outcome->body->size();
  log_line(LogLevel::info, fmt::format("[Proxy] browser transcode: format_in={} format_out=wav renderer_kind=browser "
                                       "size={} session={} outcome=downsample sample_rate={}→{}",
                                       layout.format, size, session_id, layout.sample_rate, kBrowserMaxAiffRate));
  beacon("info", {{"format_in", layout.format},
                  {"outcome", "downsample"},
                  {"size_bytes", size},
                  {"sample_rate", layout.sample_rate},
                  {"target_sample_rate", kBrowserMaxAiffRate},
                  {"channels", layout.channels},
                  {"bits", layout.bits}});
  return serve_cached_body(outcome->body, kWavContentType, range_header, {session_id, std::nullopt, nullptr},
                           log_wav_served(session_id));
}

Reply rewrap(const std::string& path, const aiff_browser::AiffPcmLayout& layout,
             const std::optional<std::string>& range_header, const std::string& session_id) {
  // The file stays open for the reply's life; each piece is read where the range needs it.
  auto file = std::make_shared<fs::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!file->valid() || ::fstat(file->get(), &info) != 0) {
    return Reply::failed(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  auto image = aiff_browser::rewrap_image(layout, static_cast<std::uint64_t>(info.st_size));
  if (!image) return parse_failed(path, layout.format, image.error().message);
  const std::uint64_t total = image->total_bytes();
  log_line(LogLevel::info, fmt::format("[Proxy] browser transcode: format_in={} format_out=wav renderer_kind=browser "
                                       "size={} session={} outcome=rewrap",
                                       layout.format, total, session_id));
  log_line(LogLevel::info, fmt::format("[Proxy] aiff rewrap: bits={} endian_swap={}", layout.bits, image->swap));
  beacon("info", {{"format_in", layout.format},
                  {"outcome", "rewrap"},
                  {"size_bytes", total},
                  {"sample_rate", layout.sample_rate},
                  {"channels", layout.channels},
                  {"bits", layout.bits}});
  auto produce = [file, image = *image](std::uint64_t first, std::uint64_t length, const audio::ByteSink& sink) {
    return aiff_browser::write_rewrap_range(file->get(), image, first, length, sink);
  };
  BodyFinished finished = [session_id, swap = image->swap](std::uint64_t sent, const FileByteRange& range,
                                                           std::uint64_t size) {
    if (!log_enabled(LogLevel::debug)) return;
    log_line(LogLevel::debug, fmt::format("[Proxy] browser AIFF→WAV session {} served {} bytes ({}-{}/{}) swap={}",
                                          session_id, sent, range.first, range.last, size, swap));
  };
  return serve_computed_body(total, kWavContentType, std::move(produce), range_header, {session_id, std::nullopt, nullptr},
                             std::move(finished));
}

}  // namespace

Reply serve_local_aiff_for_browser(TranscodeCache& cache, const std::string& path, const std::optional<std::string>& range_header,
                                   const std::string& session_id) {
  auto layout = aiff_browser::parse_aiff_pcm_layout(path);
  if (!layout) return parse_failed(path, "aiff", layout.error().message);
  if (layout->coding == aiff_browser::AiffSampleCoding::Compressed) return full_decode(cache, path, range_header, session_id);
  if (layout->sample_rate > kBrowserMaxAiffRate) return downsample(cache, path, *layout, range_header, session_id);
  return rewrap(path, *layout, range_header, session_id);
}

}  // namespace corvane::proxy
