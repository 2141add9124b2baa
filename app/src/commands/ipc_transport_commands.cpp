// The page's checks of its IPC bridge and the native transport configuration.
#include "commands/command_bodies.hpp"
#include "logging/logging.hpp"
#include "proxy/listener.hpp"
#include "remote/relay_token.hpp"
#include "shell_config.hpp"
#include "state/machine_id.hpp"
#include "transport/transport_session.hpp"
#include "ui_bundle/ipc_transport.hpp"

namespace corvane::app::commands {

void ipc_transport_probe(CommandInvocation& invocation, const CommandArgs& args) {
  const std::string id = args.find<std::string>("probeId").value_or("");
  CORVANE_LOG_INFO("corvane_connector::ipc_transport", "[IPC] transport probe ok probe_id={}", id);
  invocation.answer.resolve_json_text(
      ipc_transport::probe_reply(id, ipc_transport::should_force_postmessage_ipc()).dump());
}

void get_ipc_transport_config(CommandInvocation& invocation, const CommandArgs&) {
  ipc_transport::TransportConfigInputs inputs;
  if (invocation.context.state) inputs.port = proxy::runtime_of(*invocation.context.state).bound_port->get();
  // The session token and the relay token open the native transports: only pages of an
  // origin the shell names exactly get them.
  if (is_exact_allowed_origin(invocation.context.origin)) {
    inputs.token = transport_session::transport_session_token();
    inputs.relay_token = zelto_bridge::relay_token_snapshot();
  }
  inputs.macos_product_version = ipc_transport::macos_product_version();
  inputs.machine_id = tunnel::get_machine_id();
  // 0 until the app's setup has noted its start.
  if (invocation.context.app) {
    const auto boot = invocation.context.app->state<ipc_transport::AppBootTime>();
    if (boot) inputs.app_boot_unix_ms = boot->unix_ms;
  }
  invocation.answer.resolve_json_text(ipc_transport::transport_config(inputs).dump());
}

}  // namespace corvane::app::commands
