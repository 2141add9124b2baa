#include "transport/bluos_control.hpp"

#include "renderers/bluos/bluos_blocking.hpp"

namespace corvane::transport {

Status BlockingBluosControl::bluos_http_get(const std::string& url) { return bluesound::http_get_url_blocking(url); }
Status BlockingBluosControl::bluos_stop(const std::string& ip) { return bluesound::stop_blocking(ip); }
Status BlockingBluosControl::bluos_seek(const std::string& ip, std::uint32_t seconds) {
  return bluesound::seek_blocking(ip, seconds);
}
Result<std::optional<std::uint8_t>> BlockingBluosControl::bluos_status_volume(const std::string& ip,
                                                                              std::chrono::milliseconds limit) {
  return bluesound::status_volume_blocking(ip, limit);
}
Status BlockingBluosControl::bluos_set_volume(const std::string& ip, std::uint8_t volume) {
  return bluesound::set_volume_blocking(ip, volume);
}

}  // namespace corvane::transport
