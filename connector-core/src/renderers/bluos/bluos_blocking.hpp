#pragma once
// The BluOS client's operations for callers on plain threads (commands, probes, the play road):
// each runs on a private I/O context of the calling thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "renderers/bluos/bluos_text.hpp"

namespace corvane::bluesound {

bool probe_device_blocking(const std::string& ip);
Status stop_blocking(const std::string& ip);
Status clear_queue_blocking(const std::string& ip);
Status seek_blocking(const std::string& ip, std::uint32_t seconds);
Status set_volume_blocking(const std::string& ip, std::uint8_t volume);
Result<std::uint8_t> get_volume_blocking(const std::string& ip);
// GET of a player target ("/Play?..."), success on 2xx.
Status http_get_blocking(const std::string& ip, const std::string& target);
// The same for a whole player URL "http://ip:11000/target"; any other URL is refused unsent.
Status http_get_url_blocking(const std::string& url);
// The player's /Status within `limit`.
Result<BluOsStatus> status_blocking(const std::string& ip, std::chrono::milliseconds limit);
// The /Status volume within `limit`; nothing when the status carries none.
Result<std::optional<std::uint8_t>> status_volume_blocking(const std::string& ip, std::chrono::milliseconds limit);

}  // namespace corvane::bluesound
