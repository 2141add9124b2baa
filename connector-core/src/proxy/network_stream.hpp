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

namespace corvane::proxy {

struct UpstreamHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string final_url;  // after redirects
  std::optional<std::uint64_t> known_body_length;

  // First header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// One upstream answer whose head has arrived and whose body is read piece by piece.
class UpstreamStream {
 public:
  virtual ~UpstreamStream() = default;
  virtual const UpstreamHead& head() const = 0;
  // Blocking; an empty chunk is the end of the body.
  virtual Result<std::string> next_chunk() = 0;
  virtual void cancel() = 0;
};

// Sends GET to the URL (with the Range value when given), following redirects, and returns
// once the answer's head is in. Blocking.
using UpstreamOpener =
    std::function<Result<std::unique_ptr<UpstreamStream>>(const std::string& url, const std::optional<std::string>& range)>;

// The opener over the project's HTTP client.
UpstreamOpener http_client_upstream_opener();
void set_upstream_opener(UpstreamOpener opener);

// The content type to announce: the upstream's, or "application/octet-stream" when it is
// absent or not plain visible text.
std::string upstream_content_type(const UpstreamHead& head);
// The upstream's content-length text, else the body length the client knows, else empty.
std::string upstream_content_length(const UpstreamHead& head);

// Content-Length to announce: the upstream's, else the total of a "bytes a-b/n" range.
std::string effective_upstream_content_length(std::string_view content_length, std::string_view content_range);

Reply serve_network_session(const ProxyContext& context, const Request& request, const Peer& peer,
                            const std::string& session_id, const proxy_session::ProxySession& session,
                            const std::optional<std::string>& range_header,
                            std::optional<proxy_fetch_telemetry::HeaderList> telemetry_headers);

}  // namespace corvane::proxy
