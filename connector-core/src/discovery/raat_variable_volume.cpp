#include "discovery/raat_variable_volume.hpp"

#include "logging/logging.hpp"

namespace corvane::raat {
namespace {
constexpr std::string_view kVariableVolumeTarget = "corvane_connector_core::raat";
}

bool has_variable_volume(const std::string& ip, std::uint16_t port, const upnp::RaatProbe& probe,
                         const upnp::Cancellation& cancellation) {
  const auto volume = probe.probe_raat_volume(ip, port, cancellation);
  if (volume) {
    CORVANE_LOG_INFO(kVariableVolumeTarget, "[RAAT] has_variable_volume({}) = true (volume read succeeded)", ip);
    return true;
  }
  const auto& error_text = volume.error().message;
  const bool refused = probe.load_script_rejected_invalid_code_signature(error_text);
  if (refused) {
    probe.note_invalid_code_signature_host(ip);
    CORVANE_LOG_WARN(kVariableVolumeTarget, "[RAAT] InvalidCodeSignature host={} — has_variable_volume=false", ip);
  }
  CORVANE_LOG_INFO(kVariableVolumeTarget, "[RAAT] has_variable_volume({}) = {} ({})", ip, !refused, error_text);
  return !refused;
}

}  // namespace corvane::raat
