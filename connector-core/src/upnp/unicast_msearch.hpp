#pragma once
// A unicast M-SEARCH to one address, for renderers that multicast never reached. Blocking.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::upnp {

inline constexpr std::string_view kMediaRendererSearchTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";
inline constexpr std::string_view kAllSearchTarget = "ssdp:all";

struct UnicastSearchTiming {
  int sends = 3;
  std::chrono::milliseconds spacing{100};
  std::chrono::milliseconds answer_window{3000};
  std::uint16_t port = 1900;
};

// "M-SEARCH * HTTP/1.1" with the address in Host, MAN "ssdp:discover", MX 2 and the target.
std::string unicast_msearch_request(std::string_view address, std::uint16_t port, std::string_view search_target);

// Sends the search to `address` (IPv4 text) several times from a socket of its own (an
// ephemeral port shared with nobody, so every answer reaches it) and gathers the distinct
// LOCATIONs of the answers within the window. Answers from another address, and LOCATIONs
// that are not http URLs of the asked address, are dropped.
std::vector<std::string> unicast_msearch_locations(std::string_view address, std::string_view search_target,
                                                   const UnicastSearchTiming& timing = {});

// Both passes, MediaRenderer then ssdp:all, as one list without repeats (first seen first).
std::vector<std::string> unicast_msearch_locations_for_ip_dual_pass(std::string_view address,
                                                                    const UnicastSearchTiming& timing = {});

}  // namespace corvane::upnp
