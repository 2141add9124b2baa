#include "proxy/network_stream.hpp"

namespace corvane::proxy {

// The relay must write its reply head before the upstream body ends, so it needs the
// upstream status and headers as soon as they arrive; the HTTP client reports them only
// with the finished response, which would mean holding whole tracks in memory.
UpstreamOpener http_client_upstream_opener() {
  return [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<UpstreamStream>> {
    return fail("error sending request: the HTTP client reports no response head before the body ends");
  };
}

}  // namespace corvane::proxy
