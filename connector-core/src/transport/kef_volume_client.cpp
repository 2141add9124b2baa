#include "transport/kef_volume_client.hpp"

#include "renderers/kef/kef_w2_native.hpp"

namespace corvane::transport {

Result<std::uint8_t> NativeKefVolumeClient::kef_get_volume(const std::string& ip) {
  return kef_w2_volume::get_volume(ip);
}
Status NativeKefVolumeClient::kef_set_volume(const std::string& ip, std::uint8_t volume) {
  return kef_w2_volume::set_volume(ip, volume);
}

}  // namespace corvane::transport
