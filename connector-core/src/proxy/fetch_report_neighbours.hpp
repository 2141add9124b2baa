#pragma once
// The installed neighbours of the fetch report, shared by the report and its failure emission.

#include <memory>
#include <optional>

#include "proxy/network_session_watch.hpp"

namespace corvane::proxy {

inline bool is_deep_buffer_renderer(const FetchReportNeighbours& neighbours,
                                    const std::optional<NetworkFetchReportContext>& context) {
  return context && neighbours.is_deep_buffer && neighbours.is_deep_buffer(*context);
}

}  // namespace corvane::proxy
