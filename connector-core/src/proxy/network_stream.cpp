#include "proxy/network_stream.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/flac_wav_transcode.hpp"
#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/poison_mutex.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/proxy_log.hpp"
#include "net/http_status.hpp"
#include "proxy/header_forms.hpp"
#include "proxy/media_replies.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/ranges.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "proxy/stream_halt.hpp"
#include "proxy/transcode_cache.hpp"
#include "proxy/upstream_target.hpp"
#include "proxy/whole_body.hpp"

namespace corvane::proxy {

using log_sanitizer::redact_stream_url;

namespace {

std::optional<std::uint64_t> parse_decimal_with_plus(std::string_view text) {
  text = ascii::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_visible_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

// Text cut to at most `count` bytes from the front or the back, whole when the cut would
// split a character.
std::string head_bytes(std::string_view text, std::size_t count) {
  if (text.size() <= count || (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) return std::string(text);
  return std::string(text.substr(0, count));
}

std::string tail_bytes(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);
  const std::size_t start = text.size() - count;
  if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return std::string(text);
  return std::string(text.substr(start));
}

std::string debug_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Request headers of a fetch to report; none for a request that is no fetch (a HEAD).
using FetchHeaders = std::optional<proxy_fetch_telemetry::HeaderList>;

void report_fetch(proxy_fetch_telemetry::FetchTelemetryStore& store, std::string_view session_id, FetchHeaders& headers,
                  std::uint16_t status, std::string_view content_type, std::optional<std::uint64_t> content_length, std::uint64_t sent) {
  if (!headers) return;
  proxy_fetch_telemetry::finalize_session_fetch_telemetry(store, session_id, std::move(*headers), status, content_type,
                                                          content_length, sent);
  headers.reset();
}

// Hands the upstream body to the connection chunk by chunk until its end, a halt of the
// session or an upstream error.
class RelaySource final : public BodySource {
 public:
  RelaySource(std::unique_ptr<UpstreamStream> upstream, std::string session_id,
              std::shared_ptr<const proxy_stream_halt::StreamHalts> halts,
              std::shared_ptr<NetworkSessionWatches> watches)
      : upstream_(std::move(upstream)),
        session_id_(std::move(session_id)),
        halts_(std::move(halts)),
        watches_(std::move(watches)) {}

  Result<std::string> next_chunk() override {
    while (true) {
      auto chunk = upstream_->next_chunk();
      if (!chunk) {
        log_line(LogLevel::warn, fmt::format("[Proxy] upstream read error after {} bytes: {}", streamed_.load(),
                                             chunk.error().message));
        note_network_session_failed(*watches_, session_id_, log_sanitizer::redact_stream_secrets(fmt::format(
                                                      "the stream's upstream broke off: {}", chunk.error().message)));
        return std::string();
      }
      if (chunk->empty()) return std::string();
      if (halts_->session_halt_requested(session_id_)) return std::string();
      streamed_ += chunk->size();
      return chunk;
    }
  }

  void cancel() override { upstream_->cancel(); }

 private:
  std::unique_ptr<UpstreamStream> upstream_;
  std::string session_id_;
  std::shared_ptr<const proxy_stream_halt::StreamHalts> halts_;
  std::shared_ptr<NetworkSessionWatches> watches_;
  std::atomic<std::uint64_t> streamed_{0};
};

}  // namespace

std::optional<std::string> UpstreamHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string effective_upstream_content_length(std::string_view content_length, std::string_view content_range) {
  if (!content_length.empty()) return std::string(content_length);
  std::string_view range = ascii::trim(content_range);
  if (!range.starts_with("bytes ")) return {};
  range.remove_prefix(6);
  const auto dash = range.find('-');
  const auto slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
  const auto start = parse_decimal_with_plus(range.substr(0, dash));
  const auto end = parse_decimal_with_plus(range.substr(dash + 1, slash - dash - 1));
  const auto total = parse_decimal_with_plus(range.substr(slash + 1));
  // A backwards range says nothing true about the length: announce none.
  if (!start || !end || !total || *end < *start) return {};
  const std::uint64_t span = *end - *start;
  return std::to_string(span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1);
}

std::string upstream_content_type(const UpstreamHead& head) {
  std::string content_type = head.header("content-type").value_or("");
  if (content_type.empty() || !is_visible_text(content_type)) return "application/octet-stream";
  return content_type;
}

std::string upstream_content_length(const UpstreamHead& head) {
  std::string content_length(ascii::trim(head.header("content-length").value_or("")));
  if (!is_content_length_form(content_length)) content_length.clear();
  if (content_length.empty() && head.known_body_length) content_length = std::to_string(*head.known_body_length);
  return content_length;
}

std::string upstream_content_range(const UpstreamHead& head) {
  const std::string content_range(ascii::trim(head.header("content-range").value_or("")));
  return is_content_range_form(content_range) ? content_range : std::string();
}

std::string upstream_accept_ranges(const UpstreamHead& head) {
  const auto value = head.header("accept-ranges");
  if (!value) return "bytes";
  const std::string accept_ranges(ascii::trim(*value));
  // Present but empty stays empty, as the origin said.
  return accept_ranges.empty() || is_token_list_form(accept_ranges) ? accept_ranges : std::string("bytes");
}

namespace {

bool is_http_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

constexpr std::size_t kMaxConvertedInputBytes = 1024u * 1024u * 1024u;

std::string status_failure(int status) {
  return fmt::format("HTTP {} {}", status, http_status::reason_phrase(status));
}

// The whole upstream body converted to WAV once per session, then served from the transcode
// cache.
Reply serve_https_flac_as_wav(const ProxyContext& context, const std::string& session_id,
                              proxy_session::RendererTranscode transcode, const std::string& upstream_url,
                              const std::optional<std::string>& range_header, FetchHeaders telemetry_headers) {
  // Set when the upstream answered something other than a body to convert.
  std::optional<int> upstream_status;
  const auto convert = [&](audio::BodyWriter& out) -> Status {
    HttpRequest request;
    request.url = upstream_url;
    request.judge_connection = upstream_connection_judge(context.lan_address);
    request.total_timeout = std::chrono::seconds(120);
    request.max_redirects = 10;
    // The conversion needs the whole file in memory; a bound keeps a runaway upstream from
    // taking all of it.
    auto fetched = fetch_whole_body(std::move(request), kMaxConvertedInputBytes);
    // Nothing was fetched: the conversion itself failed.
    if (!fetched && fetched.error().code == kWholeBodyNotReserved) return fail(fetched.error().message);
    if (!fetched && is_upstream_refusal(fetched.error())) return fail(fetched.error().message, "refused");
    if (!fetched) return fail(fmt::format("fetch: {}", fetched.error().message), "fetch");
    if (!fetched->head.is_success()) {
      upstream_status = fetched->head.status;
      return fail(fmt::format("upstream status {}", fetched->head.status), "upstream_status");
    }
    const std::span<const std::uint8_t> bytes = fetched->body.bytes();
    if (context.providers.convert_to_wav) return context.providers.convert_to_wav(bytes, out);
    return flac_wav_transcode::flac_bytes_to_wav(bytes, out);
  };
  auto outcome = context.transcode_cache->get_or_convert(transcode_cache_key(session_id, audio::debug_text(transcode)), convert);
  if (outcome) {
    note_origin_fetch_answered(*context.session_watches, session_id);
  } else if (upstream_status) {
    note_origin_fetch_failed(*context.session_watches, session_id, status_failure(*upstream_status), true);
  } else if (const std::string& code = outcome.error().code; code == "fetch" || code == "refused" || code == "upstream_status") {
    note_origin_fetch_failed(*context.session_watches, session_id,
                             log_sanitizer::redact_stream_secrets(outcome.error().message), code == "upstream_status");
  } else {
    // The origin answered; its body is what failed.
    note_origin_fetch_answered(*context.session_watches, session_id);
  }
  if (!outcome) {
    const Error& error = outcome.error();
    if (error.code == "fetch") return Reply::failed(error.message);
    if (error.code == "refused") {
      log_line(LogLevel::error, fmt::format("[Proxy] upstream fetch failed: {}", error.message));
      return Reply::fixed(kBadGateway);
    }
    if (error.code == "upstream_status" && upstream_status) {
      report_fetch(*context.fetch_telemetry, session_id, telemetry_headers, static_cast<std::uint16_t>(*upstream_status), "audio/wav",
                   std::nullopt, 0);
      return Reply::fixed(empty_status_reply(*upstream_status));
    }
    // Another request's conversion failed on its upstream: this one answers as a failed fetch.
    if (error.code == "upstream_status") return Reply::fixed(kBadGateway);
    log_line(LogLevel::error,
             fmt::format("[Proxy] FLAC→WAV transcode failed session {}: {}", session_id, error.message));
    note_network_session_transcode_failed(*context.session_watches, session_id);
    report_fetch(*context.fetch_telemetry, session_id, telemetry_headers, 500, "audio/wav", std::nullopt, 0);
    return Reply::fixed(kInternalError);
  }
  if (outcome->converted && log_enabled(LogLevel::info)) {
    log_line(LogLevel::info,
             fmt::format("[Proxy] network transcode: format_in={} format_out=wav_lpcm size={} session={} outcome=ok",
                         transcode == proxy_session::RendererTranscode::AacToWavLpcm ? "aac" : "flac",
                         outcome->body->size(), session_id));
  }
  return serve_cached_body(outcome->body, kWavContentType, range_header,
                           {session_id, std::move(telemetry_headers), context.fetch_telemetry}, log_wav_served(session_id));
}

// Every client of a multizone session reads the one shared download from its own position.
class SharedBufferSource final : public BodySource {
 public:
  SharedBufferSource(std::unique_ptr<SharedBufferReader> reader, std::string session_id,
                     std::shared_ptr<const proxy_stream_halt::StreamHalts> halts)
      : reader_(std::move(reader)), session_id_(std::move(session_id)), halts_(std::move(halts)) {}
  Result<std::string> next_chunk() override {
    if (halts_->session_halt_requested(session_id_)) return std::string();
    auto chunk = reader_->next_chunk();
    if (!chunk) {
      // Holding the bytes for this client would hold them for the whole group: its body ends,
      // and a request it makes again with a Range is relayed on its own.
      log_line(LogLevel::warn,
               fmt::format("[Proxy] multizone session {} — client fell behind the shared window at {} bytes; its "
                           "response ends there",
                           session_id_, reader_->position()));
      return std::string();
    }
    return std::move(*chunk);
  }
  void cancel() override {}

 private:
  std::unique_ptr<SharedBufferReader> reader_;
  std::string session_id_;
  std::shared_ptr<const proxy_stream_halt::StreamHalts> halts_;
};

Reply serve_shared_stream(const ProxyContext& context, const std::string& session_id,
                          std::unique_ptr<SharedBufferReader> reader) {
  const SharedBufferHandle buffer = reader->buffer();
  if (buffer->mark_fetch_started()) {
    const auto started = context.background_tasks->spawn(
        "multizone-fill",
        [buffer, opener = context.upstream_opener](std::stop_token stop) { buffer->fill(opener, std::move(stop)); });
    if (!started) {
      log_line(LogLevel::warn, fmt::format("[Proxy] multizone session {} — download not started: {}", session_id,
                                           started.error().message));
      buffer->abandon();
    }
  }
  const auto head = buffer->wait_for_head();
  // Every client tells the watch what the origin came to, as a relayed fetch does: a group
  // member given this stream plays only once the origin answered.
  if (!head) {
    note_origin_fetch_failed(*context.session_watches, session_id, head.error().message, false);
    return Reply::fixed(kBadGateway);
  }
  if (head->status >= 200 && head->status <= 299) {
    note_origin_fetch_answered(*context.session_watches, session_id);
  } else {
    note_origin_fetch_failed(*context.session_watches, session_id, status_failure(head->status), true);
  }
  Reply reply;
  reply.head = fmt::format("{}\r\nContent-Type: {}\r\n", head->status_line, head->content_type);
  if (!head->content_length.empty()) reply.head += fmt::format("Content-Length: {}\r\n", head->content_length);
  reply.head += fmt::format("Accept-Ranges: {}\r\nConnection: close\r\n\r\n", head->accept_ranges);
  reply.source = std::make_shared<SharedBufferSource>(std::move(reader), session_id, context.stream_halts);
  reply.on_finished = [session_id](std::uint64_t sent) {
    log_line(LogLevel::debug, fmt::format("[Proxy] multizone session {} served {} bytes to client", session_id, sent));
  };
  return reply;
}

}  // namespace

Reply serve_network_session(const ProxyContext& context, const Request& /*request*/, const Peer& peer,
                            const std::string& session_id, const proxy_session::ProxySession& session,
                            const std::optional<std::string>& range_header,
                            FetchHeaders telemetry_headers) {
  using proxy_session::RendererTranscode;
  if (context.handed_streams->is_replaced(session_id)) {
    log_line(LogLevel::info,
             fmt::format("[Proxy] session {} was replaced by a newer play — its origin is not fetched", session_id));
    return Reply::fixed(kGone);
  }
  const std::string upstream_url = session.cached_upstream_url.value_or(session.source);
  const bool wants_wav = session.network_delivery == RendererTranscode::FlacToWavLpcm ||
                         session.network_delivery == RendererTranscode::AacToWavLpcm;
  const bool transcodes = wants_wav && is_http_url(session.source);
  const bool shared = !transcodes && !range_header && !session.source.starts_with("https://") && session.shared_upstream;
  // Noted before the fetch itself, so whoever sees the fetch also sees that the origin's
  // answer is still to come.
  note_origin_fetch_started(*context.session_watches, session_id);
  note_network_session_fetch(*context.session_watches, session_id, peer.address, session.target_ip);
  if (transcodes) {
    return serve_https_flac_as_wav(context, session_id, *session.network_delivery, upstream_url, range_header,
                                   std::move(telemetry_headers));
  }
  if (shared) {
    if (auto reader = SharedBufferReader::admit(session.shared_upstream)) {
      log_line(LogLevel::info, fmt::format("[Proxy] multizone session {} — serving from shared buffer", session_id));
      return serve_shared_stream(context, session_id, std::move(reader));
    }
    log_line(LogLevel::info, fmt::format("[Proxy] multizone session {} — the shared buffer no longer holds the "
                                         "stream's start: relayed on its own",
                                         session_id));
  }

  auto opened = context.upstream_opener(upstream_url, range_header);
  if (!opened) {
    log_line(LogLevel::error, fmt::format("[Proxy] upstream fetch failed: {}", opened.error().message));
    write_beacon("error", "protocol", fmt::format("Proxy upstream fetch failed for {}", peer.address),
                 {{"renderer_ip", peer.address}, {"error", opened.error().message}});
    note_origin_fetch_failed(*context.session_watches, session_id,
                             log_sanitizer::redact_stream_secrets(opened.error().message), false);
    return Reply::fixed(kBadGateway);
  }
  std::unique_ptr<UpstreamStream> upstream = std::move(*opened);
  const UpstreamHead head = upstream->head();
  const bool is_success = head.status >= 200 && head.status <= 299;
  if (is_success) {
    note_origin_fetch_answered(*context.session_watches, session_id);
  } else {
    note_origin_fetch_failed(*context.session_watches, session_id, status_failure(head.status), true);
  }

  bool now_cached = false;
  if (is_success) {
    auto sessions = lock_proxy_sessions(*context.sessions);
    if (const auto found = sessions->find(session_id); found != sessions->end()) {
      auto& stored = found->second;
      if (stored.cached_upstream_url != head.final_url) {
        if (head.final_url == upstream_url) {
          log_line(LogLevel::info, fmt::format("[Proxy] session {} caching upstream URL for Range follow-ups", session_id));
        } else {
          // Upstream URLs carry their own signatures: only the cut ends are logged, redacted.
          log_line(LogLevel::info, fmt::format("[Proxy] session {} redirect detected: caching final CDN URL ({}→…{})",
                                               session_id, redact_stream_url(head_bytes(upstream_url, 40)),
                                               redact_stream_url(tail_bytes(head.final_url, 40))));
        }
        stored.cached_upstream_url = head.final_url;
      }
      now_cached = stored.cached_upstream_url.has_value();
    }
  } else {
    auto sessions = lock_proxy_sessions(*context.sessions);
    if (const auto found = sessions->find(session_id); found != sessions->end()) {
      now_cached = found->second.cached_upstream_url.has_value();
    }
  }

  std::string status_line = "HTTP/1.1 502 Bad Gateway";
  if (head.status == 206) status_line = "HTTP/1.1 206 Partial Content";
  else if (is_success) status_line = "HTTP/1.1 200 OK";
  if (head.status == 200 && range_header) {
    log_line(LogLevel::warn,
             fmt::format("[Proxy] session {} CDN returned 200 for Range request — renderer will restart from byte 0. "
                         "Range={}",
                         session_id, debug_form(range_header)));
  }

  const std::string content_type = upstream_content_type(head);
  const std::string content_length = upstream_content_length(head);
  // The length may come from a range the proxy does not relay; the number it gives is its own.
  const std::string effective_length =
      effective_upstream_content_length(content_length, head.header("content-range").value_or(""));
  const std::string content_range = upstream_content_range(head);
  const std::string accept_ranges = upstream_accept_ranges(head);

  log_line(LogLevel::info,
           fmt::format("[Proxy] session {} upstream status={} {} Range={} Content-Length={} (upstream_header={}) "
                       "resolved_cdn_cached={}",
                       session_id, head.status, http_status::reason_phrase(head.status), debug_form(range_header), effective_length,
                       content_length, now_cached));
  write_beacon("info", "protocol", fmt::format("Proxy stream request from {}", peer.address),
               {{"renderer_ip", peer.address},
                {"content_type", content_type},
                {"content_length", effective_length},
                {"range", range_header ? nlohmann::json(*range_header) : nlohmann::json()}});

  Reply reply;
  reply.head = fmt::format("{}\r\nContent-Type: {}\r\n", status_line, content_type);
  if (!effective_length.empty()) reply.head += fmt::format("Content-Length: {}\r\n", effective_length);
  if (!content_range.empty()) reply.head += fmt::format("Content-Range: {}\r\n", content_range);
  reply.head += fmt::format("Accept-Ranges: {}\r\nConnection: close\r\n\r\n", accept_ranges);
  reply.source =
      std::make_shared<RelaySource>(std::move(upstream), session_id, context.stream_halts, context.session_watches);

  const std::uint16_t reported_status = is_success ? static_cast<std::uint16_t>(head.status) : 502;
  reply.on_finished = [session_id, effective_length, content_type, reported_status, peer_address = peer.address,
                       headers = std::move(telemetry_headers),
                       telemetry = context.fetch_telemetry](std::uint64_t streamed) mutable {
    const auto announced = parse_decimal_with_plus(effective_length);
    if (!effective_length.empty()) {
      if (announced && *announced != 0 && *announced != streamed) {
        log_line(LogLevel::debug,
                 fmt::format("[Proxy] session {} byte mismatch: Content-Length={} but streamed {} bytes (likely seek or "
                             "zone switch)",
                             session_id, *announced, streamed));
      }
    } else if (streamed != 0) {
      log_line(LogLevel::warn, fmt::format("[Proxy] session {} upstream omitted Content-Length — streamed {} bytes; "
                                           "renderer may treat stream as short",
                                           session_id, streamed));
    }
    log_line(LogLevel::debug, fmt::format("[Proxy] session {} streamed {} bytes", session_id, streamed));
    report_fetch(*telemetry, session_id, headers, reported_status, content_type, announced, streamed);
    write_beacon("info", "protocol", fmt::format("Proxy stream complete → {} ({} bytes)", peer_address, streamed),
                 {{"renderer_ip", peer_address}, {"bytes_served", streamed}});
  };
  return reply;
}

}  // namespace corvane::proxy
