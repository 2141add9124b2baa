#pragma once
// The asynchronous road of the description fetch, for the discovery tasks that ask many
// devices at once (a cycle's locations, the direct probe of a whole subnet): the request waits
// on the I/O context with a socket and no thread of its own; the checks and the capability
// probes of an answered description run on the runtime's blocking pool. Same limits, texts
// and rejections as the blocking fetch. Include only from networking .cpp files.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "discovery/description_fetch.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::upnp {

// fetch_renderer_description without holding a thread while the device answers. A location
// whose host is not an address literal takes the blocking fetch on the blocking pool.
boost::asio::awaitable<Result<renderer::Renderer>> fetch_renderer_description_async(runtime::Runtime& runtime,
                                                                                    std::string location,
                                                                                    DescriptionFetchContext context);

// The direct description probe's task for one candidate: the fetch under 800 ms overall;
// errors and the limit yield nothing, silently, and nothing is recorded once the limit passed.
boost::asio::awaitable<std::optional<renderer::Renderer>> direct_description_probe(runtime::Runtime& runtime,
                                                                                  std::string candidate_location,
                                                                                  DescriptionFetchContext context);

}  // namespace corvane::upnp
