#include "proxy/stream_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio/aiff_browser.hpp"
#include "audio/dsd_demuxer.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/browser_aiff.hpp"
#include "proxy/canonical_redirect.hpp"
#include "proxy/network_format_serve.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/network_stream.hpp"
#include "proxy/port_state.hpp"
#include "proxy/ranges.hpp"
#include "proxy/stream_halt.hpp"
#include "proxy/tokens.hpp"

namespace corvane::proxy {
namespace {

std::string range_debug_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

}  // namespace

StreamCredentials extract_stream_credentials(std::string_view stream_tail, std::string_view query) {
  StreamCredentials credentials;
  const auto first_slash = stream_tail.find('/');
  credentials.session_id = std::string(stream_tail.substr(0, first_slash));
  if (first_slash != std::string_view::npos) {
    const std::string_view rest = stream_tail.substr(first_slash + 1);
    const auto second_slash = rest.find('/');
    if (second_slash != std::string_view::npos) {
      credentials.token = std::string(rest.substr(0, second_slash));
      credentials.expiry = std::string(rest.substr(second_slash + 1));
      return credentials;
    }
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.starts_with("token=")) credentials.token = std::string(piece.substr(6));
    if (piece.starts_with("exp=")) credentials.expiry = std::string(piece.substr(4));
  }
  return credentials;
}

Reply serve_stream_request(const ProxyContext& context, const Request& request, const Peer& peer,
                           std::string_view stream_tail) {
  const StreamCredentials credentials = extract_stream_credentials(stream_tail, request.query);
  const std::string& session_id = credentials.session_id;
  if (!credentials.token || !credentials.expiry) {
    log_stream_request_rejected("token_missing", session_id, peer.address, context.bound_port->get());
    return Reply::fixed(kForbidden);
  }
  if (!validate_token(session_id, *credentials.expiry, *credentials.token, *context.clock)) {
    const std::uint16_t port = context.bound_port->get();
    const auto location = proxy_hmac_port_redirect::build_canonical_stream_redirect(*context.lan_address, port,
                                                                                    peer.address, request.target);
    if (location) {
      proxy_hmac_port_redirect::log_hmac_port_mismatch_once(*context.hmac_mismatch_reports,
                                                            session_id_prefix(session_id), peer.address, port,
                                                            *location);
      return Reply::fixed(fmt::format(
          "HTTP/1.1 307 Temporary Redirect\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
          *location));
    }
    log_stream_request_rejected("hmac_invalid", session_id, peer.address, context.bound_port->get());
    return Reply::fixed(kForbidden);
  }
  std::optional<proxy_session::ProxySession> session;
  {
    auto sessions = lock_proxy_sessions(*context.sessions);
    if (const auto found = sessions->find(session_id); found != sessions->end()) session = found->second;
  }
  if (!session) {
    log_stream_request_rejected("session_not_found", session_id, peer.address, context.bound_port->get());
    return Reply::fixed(kNotFound);
  }

  auto guard = std::make_shared<proxy_stream_halt::StreamActiveGuard>(context.stream_halts->begin_stream(session_id));
  std::optional<std::string> range_header;
  if (const auto range = request.header("range")) range_header.emplace(*range);
  const auto path = session->file_path();
  const bool is_network = session->consumer == proxy_session::StreamConsumer::Network;
  // A HEAD only asks what a GET would get: it is no fetch of the session. Only fetches by
  // renderers and of network sources are reported.
  std::optional<proxy_fetch_telemetry::HeaderList> telemetry_headers;
  if (request.method != "HEAD" && (!path || is_network)) {
    telemetry_headers = proxy_fetch_telemetry::parse_http_request_headers(request.text);
  }
  if (log_enabled(LogLevel::debug)) {
    log_line(LogLevel::debug, fmt::format("[Proxy] {} GET /stream/{} Range: {}", peer.socket_text(), session_id,
                                          range_debug_form(range_header)));
  }
  Reply reply;
  if (path) {
    if (is_network) note_network_session_fetch(*context.session_watches, session_id, peer.address, session->target_ip);
    reply = serve_local_file(context, *path, range_header, session_id, session->content_type,
                             is_network ? std::move(telemetry_headers) : std::nullopt, session->consumer,
                             session->network_delivery, session->dsd_pcm_rate);
  } else {
    reply = serve_network_session(context, request, peer, session_id, *session, range_header,
                                  std::move(telemetry_headers));
  }
  // Only a success answer carries the track: an error status's body is no delivery.
  if (is_network && reply.head.starts_with("HTTP/1.1 2")) {
    reply.on_body_started = [watches = context.session_watches, session_id, address = peer.address] {
      note_network_session_data(*watches, session_id, address);
    };
  }
  reply.keep_alive = std::move(guard);
  return reply;
}

Reply serve_local_file(const ProxyContext& context, const std::string& path, const std::optional<std::string>& range_header,
                       const std::string& session_id, const std::optional<std::string>& content_type,
                       std::optional<proxy_fetch_telemetry::HeaderList> telemetry_headers,
                       proxy_session::StreamConsumer consumer,
                       std::optional<proxy_session::RendererTranscode> transcode,
                       std::optional<std::uint32_t> dsd_pcm_rate) {
  if (!is_allowed_audio_extension(path)) {
    log_line(LogLevel::warn, fmt::format("[Proxy] REJECTED — non-audio file extension: {}", path));
    return Reply::fixed(kForbidden);
  }
  const std::string_view consumer_text = proxy_session::debug_text(consumer);

  // Opened before the head so size and bytes come from the same file; non-blocking so a
  // FIFO at a registered path cannot stall the connection.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = fd < 0 ? errno : (S_ISREG(info.st_mode) ? errno : EINVAL);
    if (fd >= 0) ::close(fd);
    log_line(LogLevel::error, fmt::format("[Proxy] local file not found: {} — {}", path, std::strerror(error)));
    return Reply::fixed(kNotFound);
  }
  auto file = std::make_shared<FileHandle>(fd);
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  if (dsd_demuxer::is_dsd_path_str(path) && log_enabled(LogLevel::info)) {
    log_line(LogLevel::info,
             fmt::format("[Proxy] DSD fetch session={} consumer={} transcode={} content_type={} file_size={} range={}",
                         session_id, consumer_text,
                         transcode ? fmt::format("Some({})", proxy_session::debug_text(*transcode)) : std::string("None"),
                         content_type.value_or("(derived)"), file_size,
                         range_debug_form(range_header)));
  }
  // Converted answers read the file themselves, once it is known to be a regular file.
  if (consumer == proxy_session::StreamConsumer::Network && transcode) {
    if (auto converted = try_serve_network_format_transcode(context, range_header, path, session_id, transcode, consumer,
                                                            std::move(telemetry_headers), dsd_pcm_rate)) {
      return std::move(*converted);
    }
  }
  if (consumer == proxy_session::StreamConsumer::Browser && aiff_browser::is_aiff_family_path(path)) {
    return serve_local_aiff_for_browser(*context.transcode_cache, path, range_header, session_id);
  }

  std::string type;
  if (content_type && !content_type->empty()) {
    type = *content_type;
  } else {
    log_line(LogLevel::warn, fmt::format("[Proxy] session {} missing registered content_type for {} — deriving from extension",
                                         session_id, path));
    type = proxy_session::content_type_for_audio_path(path);
  }

  const FileByteRange range = parse_file_byte_range(range_header, file_size);
  if (range.kind == FileByteRange::Kind::unsatisfiable) {
    return Reply::fixed(fmt::format(
        "{}\r\nContent-Range: {}\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: "
        "*\r\nAccess-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\nConnection: close\r\n\r\n",
        range.status_line(), *range.content_range));
  }
  Reply reply;
  reply.head = fmt::format("{}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", range.status_line(), type, range.length);
  if (range.content_range) reply.head += fmt::format("Content-Range: {}\r\n", *range.content_range);
  reply.head +=
      "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range, "
      "Accept-Ranges, Content-Length\r\nConnection: close\r\n\r\n";
  reply.file = std::make_shared<FileSlice>(FileSlice{std::move(file), range.first, range.length,
                                                     [session_id, halts = context.stream_halts] { return halts->session_halt_requested(session_id); }});
  reply.on_finished = [session_id, range, file_size, consumer_text, type,
                       headers = std::move(telemetry_headers),
                       telemetry = context.fetch_telemetry](std::uint64_t sent) mutable {
    if (log_enabled(LogLevel::debug)) {
      log_line(LogLevel::debug, fmt::format("[Proxy] local file session {} served {} bytes ({}-{}/{}) consumer={}",
                                            session_id, sent, range.first, range.last, file_size, consumer_text));
    }
    if (headers) {
      proxy_fetch_telemetry::finalize_session_fetch_telemetry(*telemetry, session_id, std::move(*headers), range.status(), type,
                                                              range.length, sent);
    }
  };
  return reply;
}

}  // namespace corvane::proxy
