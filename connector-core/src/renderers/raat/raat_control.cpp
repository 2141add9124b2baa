#include "renderers/raat/raat_control.hpp"

#include "renderers/raat/raat_volume.hpp"

namespace corvane::raat {

Result<std::uint8_t> BlockingRaatControl::raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                                          const std::string& ip, std::uint16_t port) {
  return get_volume_blocking(signing, ip, port);
}
Status BlockingRaatControl::raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                            const std::string& ip, std::uint16_t port, std::uint8_t volume) {
  return set_volume_blocking(signing, ip, port, volume);
}
std::optional<std::uint16_t> BlockingRaatControl::raat_discover_port(
    const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip) {
  return discover_raat_port_blocking(signing, ip);
}

}  // namespace corvane::raat
