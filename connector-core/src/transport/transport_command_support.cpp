#include "transport/transport_command_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::commands {

void write_transport_beacon(std::string_view word, std::string_view message, std::string_view name,
                            std::string_view ip, const nlohmann::json& extra) {
  nlohmann::json data = extra.is_object() ? extra : nlohmann::json::object();
  data["command"] = std::string(word);
  data["renderer"] = std::string(name);
  data["ip"] = std::string(ip);
  diagnostic_log::log("info", "transport", message, data);
}

namespace {

// The renderer's control side over this wire: the real wire's token, or a fake wire's own road.
control_url::ControlUrlResolver transport_resolver_on(control_url::ControlUrlNetwork& network, const SharedState& state,
                                                      const play_wire::PlayWire& wire) {
  control_url::ControlUrlServices services;
  services.cancellation = wire.cancellation;
  if (wire.send) {
    services.send_action = [wire](const std::string& url, std::string_view name, std::string_view arguments) {
      return wire.avt_action(url, name, arguments);
    };
  }
  services.sleep = [wire](std::chrono::milliseconds delay) { wire.pause(delay); };
  services.now = [wire] { return wire.now(); };
  return control_url::ControlUrlResolver(state, network, std::move(services));
}

}  // namespace

Result<std::string> soap_avt_action(control_url::ControlUrlNetwork& network, const SharedState& state,
                                    const play_wire::PlayWire& wire,
                                    std::string_view renderer_id, std::string_view action,
                                    std::string_view argument_xml) {
  return transport_resolver_on(network, state, wire).soap_avt_action(std::string(renderer_id), action, argument_xml);
}

upnp::AvTransportClient avtransport_for(control_url::ControlUrlNetwork& network, const SharedState& state,
                                        const play_wire::PlayWire& wire,
                                        std::string_view renderer_id) {
  return transport_resolver_on(network, state, wire).avtransport(std::string(renderer_id));
}

}  // namespace corvane::commands
