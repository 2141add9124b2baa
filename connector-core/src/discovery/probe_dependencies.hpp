#pragma once
// What turning a description into a renderer asks of modules that live beside this one: the
// SOAP client (GetProtocolInfo), the RAAT client (port search, volume read, code-signing
// refusals), the vendor tests of the registry policy and of the transport commands, and the
// registry's write-back rule. The owner of each module fills its member; a caller with a
// member unset gets an error naming it instead of a guessed answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::renderer {
struct Renderer;
}

namespace corvane::upnp {

using Cancellation = std::shared_ptr<CancellationToken>;

struct ProbeDependencies {
  // soap::get_protocol_info: the Sink protocolInfo texts of a ConnectionManager control URL.
  std::function<Result<std::vector<std::string>>(const std::string& connection_manager_url, const Cancellation&)>
      get_protocol_info;
  // raat::discover_raat_port.
  std::function<std::optional<std::uint16_t>(const std::string& ip, const Cancellation&)> discover_raat_port;
  // raat::probe_get_volume: success, or an error whose text says why.
  std::function<Status(const std::string& ip, std::uint16_t port, const Cancellation&)> probe_raat_volume;
  // raat_code_signing::load_script_rejected_invalid_code_signature.
  std::function<bool(std::string_view error_text)> load_script_rejected_invalid_code_signature;
  // raat_code_signing::note_invalid_code_signature_host.
  std::function<void(const std::string& ip)> note_invalid_code_signature_host;
  // discovery_logic::renderer_is_quentra (friendly name, model, manufacturer).
  std::function<bool(std::string_view name, std::string_view model, std::string_view manufacturer)> is_maker_device;
  // Whether a lower-cased friendly name carries the token of the maker's network streamer,
  // the model without volume control.
  std::function<bool(std::string_view lowered_friendly_name)> is_maker_streamer_name;
  // kef_w2_volume::is_w2_platform (manufacturer, model, friendly name).
  std::function<bool(std::string_view manufacturer, std::string_view model, std::string_view name)> is_w2_platform;
  // stop_for_pause::renderer_uses_stop_for_pause (friendly name, manufacturer, model).
  std::function<bool(std::string_view name, std::string_view manufacturer, std::string_view model)>
      renderer_uses_stop_for_pause;
  // discovery_logic::is_synthetic_avtransport_url (control URL, address).
  std::function<bool(std::string_view control_url, std::string_view ip)> is_synthetic_avtransport_url;
  // discovery_logic::apply_descriptor_control_urls (registered renderer, fetched record).
  std::function<bool(renderer::Renderer& target, const renderer::Renderer& fetched)> apply_descriptor_control_urls;

  // Names of the unset members, in declaration order; empty when all are set.
  std::vector<std::string_view> missing() const;
  // The error "renderer probe services incomplete: <names>" when a member is unset.
  Status check_complete() const;
};

// Records one rejected device in the current discovery cycle's summary; the rejection log
// classifies the message into its reason.
using RejectionSink = std::function<void(std::string_view message, std::string_view location)>;

}  // namespace corvane::upnp
