#include "renderers/discovery_dependencies.hpp"

#include "discovery/discovery_rules.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/upnp/get_protocol_info.hpp"
#include "discovery/renderer_quirks.hpp"

namespace corvane::upnp {

ProbeDependencies discovery_probe_dependencies(raat_code_signing::SharedCodeSigningRecords signing) {
  ProbeDependencies services;
  services.get_protocol_info = [](const std::string& url, const Cancellation& cancellation) {
    return soap::get_protocol_info(url, cancellation);
  };
  services.load_script_rejected_invalid_code_signature = [](std::string_view error_text) {
    return raat_code_signing::load_script_rejected_invalid_code_signature(error_text);
  };
  services.note_invalid_code_signature_host = [signing](const std::string& ip) {
    raat_code_signing::note_invalid_code_signature_host(*signing, ip);
  };
  // The RAAT client lives above discovery: raat::discovery_probe_dependencies_with_raat
  // replaces these two for a process that has it.
  services.discover_raat_port = [](const std::string&, const Cancellation&) -> std::optional<std::uint16_t> {
    return std::nullopt;
  };
  services.probe_raat_volume = [](const std::string&, std::uint16_t, const Cancellation&) -> Status {
    return fail("RAAT volume read is not available");
  };
  services.is_w2_platform = [](std::string_view manufacturer, std::string_view model, std::string_view name) {
    return kef_w2_volume::is_w2_platform(manufacturer, model, name);
  };
  services.renderer_uses_stop_for_pause = [](std::string_view name, std::string_view manufacturer,
                                             std::string_view model) {
    return stop_for_pause::renderer_uses_stop_for_pause(name, manufacturer, model);
  };
  services.is_maker_device = [](std::string_view name, std::string_view model, std::string_view manufacturer) {
    return discovery_logic::renderer_is_quentra(name, model, manufacturer);
  };
  services.is_maker_streamer_name = [](std::string_view lowered_friendly_name) {
    return discovery_logic::has_fixed_volume_streamer_token(lowered_friendly_name);
  };
  services.is_synthetic_avtransport_url = [](std::string_view control_url, std::string_view ip) {
    return discovery_logic::is_synthetic_avtransport_url(control_url, ip);
  };
  services.apply_descriptor_control_urls = [](renderer::Renderer& target, const renderer::Renderer& fetched) {
    return discovery_logic::apply_descriptor_control_urls(target, fetched);
  };
  return services;
}

}  // namespace corvane::upnp
