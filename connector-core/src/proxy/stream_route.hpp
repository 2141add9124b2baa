#pragma once
// The stream route: token check, session lookup, then the session's bytes.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/context.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"

namespace corvane::proxy {

struct StreamCredentials {
  std::string session_id;
  std::optional<std::string> token;
  std::optional<std::string> expiry;
};

// "ID/TOKEN/EXPIRY" in the path, or "ID" with "token=" and "exp=" in the query.
StreamCredentials extract_stream_credentials(std::string_view stream_tail, std::string_view query);

// `stream_tail` is the path after its last "/stream/".
Reply serve_stream_request(const ProxyContext& context, const Request& request, const Peer& peer,
                           std::string_view stream_tail);

// A registered local file with its byte range; converted bodies are kept in the context's cache.
Reply serve_local_file(const ProxyContext& context, const std::string& path, const std::optional<std::string>& range_header,
                       const std::string& session_id, const std::optional<std::string>& content_type,
                       std::optional<proxy_fetch_telemetry::HeaderList> telemetry_headers,
                       proxy_session::StreamConsumer consumer,
                       std::optional<proxy_session::RendererTranscode> transcode = std::nullopt,
                       std::optional<std::uint32_t> dsd_pcm_rate = std::nullopt);

}  // namespace corvane::proxy
