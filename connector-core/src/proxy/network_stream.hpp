#pragma once
// The stream route for sessions whose source is an http(s) URL: the upstream answer is
// relayed chunk by chunk, never held whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "proxy/context.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"
#include "proxy/upstream_stream.hpp"

namespace corvane::proxy {

// The content type to announce: the upstream's, or "application/octet-stream" when it is
// absent or not plain visible text.
std::string upstream_content_type(const UpstreamHead& head);
// The upstream's content-length when it is a number, else the body length the client knows,
// else empty.
std::string upstream_content_length(const UpstreamHead& head);
// The upstream's Content-Range when it has a range's form, else empty.
std::string upstream_content_range(const UpstreamHead& head);
// The upstream's Accept-Ranges when it is a list of tokens (or empty), else "bytes", which is
// also what a missing one stands for.
std::string upstream_accept_ranges(const UpstreamHead& head);

// Content-Length to announce: the upstream's, else the total of a "bytes a-b/n" range.
std::string effective_upstream_content_length(std::string_view content_length, std::string_view content_range);

Reply serve_network_session(const ProxyContext& context, const Request& request, const Peer& peer,
                            const std::string& session_id, const proxy_session::ProxySession& session,
                            const std::optional<std::string>& range_header,
                            std::optional<proxy_fetch_telemetry::HeaderList> telemetry_headers);

}  // namespace corvane::proxy
