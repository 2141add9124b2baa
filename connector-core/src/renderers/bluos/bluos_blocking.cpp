#include "renderers/bluos/bluos_blocking.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/block_on.hpp"

#include "renderers/bluos/bluos_client_asio.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::bluesound {
bool probe_device_blocking(const std::string& ip) { return runtime::block_on(probe_device(ip)); }
Status stop_blocking(const std::string& ip) { return runtime::block_on(stop(ip)); }
Status clear_queue_blocking(const std::string& ip) { return runtime::block_on(clear_queue(ip)); }
Status seek_blocking(const std::string& ip, std::uint32_t seconds) { return runtime::block_on(seek(ip, seconds)); }
Status set_volume_blocking(const std::string& ip, std::uint8_t volume) { return runtime::block_on(set_volume(ip, volume)); }
Result<std::uint8_t> get_volume_blocking(const std::string& ip) { return runtime::block_on(get_volume(ip)); }
Status http_get_blocking(const std::string& ip, const std::string& target) {
  return runtime::block_on(http_get(ip, target));
}
Status http_get_url_blocking(const std::string& url) {
  const auto parts = split_player_url(url);
  if (!parts) return fail(fmt::format("Bluesound HTTP GET failed: not a player URL: {}", url));
  return runtime::block_on(http_get(parts->first, parts->second));
}
Result<BluOsStatus> status_blocking(const std::string& ip, std::chrono::milliseconds limit) {
  return runtime::block_on(get_status_with_timeout(ip, limit));
}
Result<std::optional<std::uint8_t>> status_volume_blocking(const std::string& ip, std::chrono::milliseconds limit) {
  auto status = runtime::block_on(get_status_with_timeout(ip, limit));
  if (!status) return std::move(status).error();
  return status->volume;
}

}  // namespace corvane::bluesound
