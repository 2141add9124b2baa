#include "renderers/bluos/bluos_control.hpp"

#include "renderers/bluos/bluos_blocking.hpp"

namespace corvane::bluesound {

Status BlockingBluosControl::bluos_http_get(const std::string& url) { return http_get_url_blocking(url); }
Status BlockingBluosControl::bluos_stop(const std::string& ip) { return stop_blocking(ip); }
Status BlockingBluosControl::bluos_seek(const std::string& ip, std::uint32_t seconds) {
  return seek_blocking(ip, seconds);
}
Result<std::optional<std::uint8_t>> BlockingBluosControl::bluos_status_volume(const std::string& ip,
                                                                              std::chrono::milliseconds limit) {
  return status_volume_blocking(ip, limit);
}
Status BlockingBluosControl::bluos_set_volume(const std::string& ip, std::uint8_t volume) {
  return set_volume_blocking(ip, volume);
}

}  // namespace corvane::bluesound
