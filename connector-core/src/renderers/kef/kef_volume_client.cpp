#include "renderers/kef/kef_volume_client.hpp"

#include "renderers/kef/kef_w2_native.hpp"

namespace corvane::kef_w2_volume {

Result<std::uint8_t> NativeKefVolumeClient::kef_get_volume(const std::string& ip) {
  return get_volume(ip);
}
Status NativeKefVolumeClient::kef_set_volume(const std::string& ip, std::uint8_t volume) {
  return set_volume(ip, volume);
}

}  // namespace corvane::kef_w2_volume
