#include "renderers/bluos/bluos_play.hpp"
#include "renderers/intelligence.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "common/block_on.hpp"
#include "common/utf8.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_client_asio.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::bluesound {
namespace {

constexpr std::string_view kBluosPlayTarget = "corvane_connector_core::bluesound";
constexpr auto kRequestLimit = std::chrono::seconds(3);
constexpr std::size_t kStreamUrlShown = 80;
constexpr std::size_t kBodyShown = 300;

// The first `size` bytes, cut back to a character boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t size) {
  size = std::min(size, text.size());
  while (size > 0 && size < text.size() && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
  return text.substr(0, size);
}

std::string rule_line() {
  std::string line = "[BS:DIAG] ";
  for (int i = 0; i < 60; ++i) line += "\u2550";
  return line;
}

Result<std::string> get_status_raw(const std::string& ip) {
  auto answer = runtime::block_on(bluos_get(ip, "/Status", kRequestLimit));
  if (!answer) return fail(answer.error().message);
  if (answer->status < 200 || answer->status >= 300) return fail(fmt::format("HTTP {}", answer->status));
  return utf8::to_valid_utf8(answer->body);
}

// One logged GET; true on 2xx.
bool send_get_log(std::string_view label, const std::string& ip, const std::string& target) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = runtime::block_on(bluos_get(ip, target, kRequestLimit));
  if (!answer) {
    CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] {} HTTP FAILED: {}", label, answer.error().message);
    return false;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string body = utf8::is_valid_utf8(answer->body) ? answer->body : std::string();
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] {} response: HTTP {} in {}ms  body({})='{}'", label, answer->status, elapsed,
                   body.size(), log_sanitizer::escape_control_bytes(prefix_on_boundary(body, kBodyShown)));
  return answer->status >= 200 && answer->status < 300;
}

double seconds_value(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool poll_for_playback(const std::string& ip, std::string_view label, const PlayLadderTiming& timing) {
  for (const auto delay : timing.poll_delays) {
    if (delay.count() != 0) std::this_thread::sleep_for(delay);
    auto status = get_status_raw(ip);
    if (!status) {
      CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] {} /Status @{}ms FAILED: {}", label, delay.count(),
                       status.error().message);
      continue;
    }
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] {} /Status @{}ms: {}", label, delay.count(),
                     summarize_status_xml(*status));
    const std::string state = extract_xml_value(*status, "state").value_or("");
    const double secs = seconds_value(extract_xml_value(*status, "secs").value_or("0"));
    if (state != "play" && state != "stream") continue;
    if (secs > 0) {
      CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] {} \u2713 confirmed playing at {}ms \u2014 secs={}", label,
                       delay.count(), secs);
      return true;
    }
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] {} state='{}' but secs=0 \u2014 waiting for advance", label, state);
  }
  return false;
}

bool try_raw_get_and_poll(const std::string& ip, std::string_view label, const std::string& target,
                          const PlayLadderTiming& timing) {
  return send_get_log(label, ip, target) && poll_for_playback(ip, label, timing);
}

std::string primary_target(const PlayRequest& request) {
  auto target = fmt::format("/Play?url={}&title={}&artist={}&album={}", encode_query_value(request.url),
                            encode_query_value(request.title), encode_query_value(request.artist),
                            encode_query_value(request.album));
  if (request.image_url) target += "&image=" + encode_query_value(*request.image_url);
  return target;
}

void log_start(const PlayRequest& request) {
  CORVANE_LOG_INFO(kBluosPlayTarget, "{}", rule_line());
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] play_url START  ip={}  port={}", request.ip, kBluOsPort);
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] stream_url: {}", sanitize_url_for_log(request.url));
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] is_https={} is_http={} raw_len={}", request.url.starts_with("https://"),
                   request.url.starts_with("http://"), request.url.size());
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] title='{}' artist='{}' album='{}'", log_sanitizer::escape_control_bytes(request.title), log_sanitizer::escape_control_bytes(request.artist),
                   log_sanitizer::escape_control_bytes(request.album));
  if (request.url.find('%') != std::string::npos) {
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] WARNING: stream_url already contains '%' \u2014 risk of double-encoding");
  }
  if (auto before = get_status_raw(request.ip)) {
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] /Status BEFORE: {}", summarize_status_xml(*before));
  } else {
    CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:DIAG] /Status BEFORE FAILED: {}", before.error().message);
  }
}

bool primary_attempt(const PlayRequest& request, const PlayLadderTiming& timing) {
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] \u2500\u2500 ATTEMPT: PRIMARY /Play?url=...&title=...&artist=...&album=...");
  const auto target = primary_target(request);
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] PRIMARY command: GET /Play  url_len={}  encoded_stream_len={} raw_stream_len={}",
                   bluos_url(request.ip, target).size(), encode_query_value(request.url).size(), request.url.size());
  return send_get_log("PRIMARY /Play", request.ip, target) && poll_for_playback(request.ip, "PRIMARY", timing);
}

bool fallback_a(const PlayRequest& request, const PlayLadderTiming& timing) {
  (void)stop_blocking(request.ip);
  std::this_thread::sleep_for(timing.stop_pause);
  const auto encoded = encode_query_value(request.url);
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] encoded_len={} raw_len={}", encoded.size(), request.url.size());
  const auto target = "/Play?url=" + encoded;
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] FALLBACK-A command len={}", bluos_url(request.ip, target).size());
  return try_raw_get_and_poll(request.ip, "FALLBACK-A", target, timing);
}

bool fallback_b(const PlayRequest& request, const PlayLadderTiming& timing) {
  (void)clear_queue_blocking(request.ip);
  std::this_thread::sleep_for(timing.queue_pause);
  const auto target = "/Add?url=" + encode_query_value(request.url);
  CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] /Add command len={}", bluos_url(request.ip, target).size());
  if (!send_get_log("FALLBACK-B /Add", request.ip, target)) {
    CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] /Add failed \u2014 skipping /Play");
    return false;
  }
  std::this_thread::sleep_for(timing.queue_pause);
  if (try_raw_get_and_poll(request.ip, "FALLBACK-B", "/Play", timing)) return true;
  CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] FALLBACK-B did not produce playback");
  return false;
}

}  // namespace

std::string summarize_status_xml(std::string_view document) {
  const auto value = [&](std::string_view tag) { return log_sanitizer::escape_control_bytes(extract_xml_value(document, tag).value_or("?")); };
  auto stream = extract_xml_value(document, "streamUrl");
  if (!stream) stream = extract_xml_value(document, "streamurl");
  std::string stream_text = "?";
  if (stream) {
    stream_text = stream->size() > kStreamUrlShown
                      ? fmt::format("{}\u2026({}ch)", prefix_on_boundary(*stream, kStreamUrlShown), stream->size())
                      : *stream;
  }
  auto line = fmt::format("state={} secs={} totlen={} vol={} title='{}' service={} streamUrl='{}'", value("state"),
                          value("secs"), value("totlen"), value("volume"), value("title1"), value("service"),
                          log_sanitizer::escape_control_bytes(stream_text));
  if (const auto error = extract_xml_value(document, "error")) line += fmt::format(" ERROR='{}'", log_sanitizer::escape_control_bytes(*error));
  return line;
}

std::string sanitize_url_for_log(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "<non-url>";
  const auto slash = url.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return log_sanitizer::escape_control_bytes(url);
  return log_sanitizer::escape_control_bytes(url.substr(0, slash)) + "/<redacted>";
}

std::string encode_query_value(std::string_view text) { return intelligence::percent_encode(text); }

Status play_url(const PlayRequest& request, const PlayLadderTiming& timing) {
  log_start(request);
  if (primary_attempt(request, timing)) {
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:DIAG] PRIMARY succeeded \u2014 done");
    CORVANE_LOG_INFO(kBluosPlayTarget, "{}", rule_line());
    return {};
  }
  CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] PRIMARY /Play did not produce playback \u2014 entering fallback chain");
  CORVANE_LOG_WARN(kBluosPlayTarget,
                   "[BS:FALLBACK] \u2500\u2500 ATTEMPT: FALLBACK-A  /Stop \u2192 /Play?url= (URL only, no metadata)");
  if (fallback_a(request, timing)) {
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] FALLBACK-A succeeded");
    CORVANE_LOG_INFO(kBluosPlayTarget, "{}", rule_line());
    return {};
  }
  CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] FALLBACK-A did not produce playback");
  CORVANE_LOG_WARN(kBluosPlayTarget,
                   "[BS:FALLBACK] \u2500\u2500 ATTEMPT: FALLBACK-B  /Clear \u2192 /Add?url= \u2192 /Play (queue model)");
  if (fallback_b(request, timing)) {
    CORVANE_LOG_INFO(kBluosPlayTarget, "[BS:FALLBACK] FALLBACK-B (Add+Play) succeeded");
    CORVANE_LOG_INFO(kBluosPlayTarget, "{}", rule_line());
    return {};
  }
  if (auto final_status = get_status_raw(request.ip)) {
    CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] /Status FINAL after all attempts: {}", summarize_status_xml(*final_status));
  } else {
    CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] /Status FINAL FAILED: {}", final_status.error().message);
  }
  CORVANE_LOG_WARN(kBluosPlayTarget, "[BS:FALLBACK] \u2717 ALL PATHS FAILED \u2014 Bluesound did not play");
  CORVANE_LOG_INFO(kBluosPlayTarget, "{}", rule_line());
  // No attempt was confirmed: the caller must not report the track as playing.
  return fail(std::string(kPlayLadderFailed));
}

Status play_url_nowait(const PlayRequest& request, bool repeat) {
  auto target = primary_target(request);
  if (repeat) target += "&repeat=1";
  // The command carries the stream URL and its tokens: only its redacted form is logged.
  CORVANE_LOG_DEBUG(kBluosPlayTarget, "[Bluesound] play_url_nowait: {}", sanitize_url_for_log(bluos_url(request.ip, target)));
  auto answer = runtime::block_on(bluos_get(request.ip, target, kRequestLimit));
  if (!answer) return fail(fmt::format("Bluesound Play failed: {}", answer.error().message));
  if (answer->status < 200 || answer->status >= 300) {
    return fail(fmt::format("Bluesound Play HTTP {}: {}", answer->status,
                            log_sanitizer::escape_control_bytes(prefix_on_boundary(answer->body, kBodyShown))));
  }
  CORVANE_LOG_INFO(kBluosPlayTarget, "[Bluesound] play_url_nowait: HTTP {} \u2014 not polling, returning immediately",
                   answer->status);
  return {};
}

}  // namespace corvane::bluesound
