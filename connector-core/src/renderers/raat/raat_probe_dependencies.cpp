#include "renderers/raat/raat_probe_dependencies.hpp"

#include "renderers/discovery_dependencies.hpp"
#include "renderers/raat/raat_volume.hpp"

namespace corvane::raat {

upnp::ProbeDependencies discovery_probe_dependencies_with_raat(raat_code_signing::SharedCodeSigningRecords signing) {
  auto services = upnp::discovery_probe_dependencies(signing);
  services.discover_raat_port = [signing](const std::string& ip,
                                          const upnp::Cancellation& cancellation) -> std::optional<std::uint16_t> {
    if (cancellation && cancellation->is_cancelled()) return std::nullopt;
    return discover_raat_port_blocking(signing, ip);
  };
  services.probe_raat_volume = [signing](const std::string& ip, std::uint16_t port,
                                  const upnp::Cancellation& cancellation) -> Status {
    if (cancellation && cancellation->is_cancelled()) return fail("cancelled");
    auto volume = probe_get_volume_blocking(signing, ip, port);
    if (!volume) return fail(volume.error().message);
    return {};
  };
  return services;
}

}  // namespace corvane::raat
