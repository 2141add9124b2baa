#include "app_registry_listener.hpp"

#include <nlohmann/json.hpp>

#include "advance/active_zone_heal.hpp"
#include "advance/zone_restore.hpp"
#include "common/runtime.hpp"
#include "discovery/description_fetch.hpp"
#include "discovery/unicast_rescue.hpp"
#include "neighbour_hooks.hpp"
#include "renderers/raat/raat_probe_dependencies.hpp"
#include "shell_config.hpp"
#include "transport_event_bridge.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_listener.hpp"

namespace corvane::app {
namespace {

// The listening records of the app's state; nothing before the state is built.
listening_evidence::ListeningEvidence* listening_evidence_of(const platform::shell::AppHandle& app) {
  const auto state = app.state<app_state_lock::AppStateLock>();
  if (!state) return nullptr;
  return &state->transport_listener().listening_evidence();
}

}  // namespace

AppRegistryListener::AppRegistryListener(const platform::shell::AppHandle& app)
    : app_(app), heal_([app](std::string_view event, const nlohmann::json& payload) {
        (void)app.emit(event, payload.dump());
      }) {}

void AppRegistryListener::notify_renderer_remapped(std::string_view retired_id, std::string_view new_id) {
  heal_.notify_renderer_remapped(retired_id, new_id);
}

std::optional<std::string> AppRegistryListener::resolve_from_tombstone(const registry_neighbours::SharedState& state,
                                                                       std::string_view id) {
  return heal_.resolve_from_tombstone(state, id);
}

void AppRegistryListener::on_lookup_miss(const registry_neighbours::SharedState& state, std::string_view id) {
  heal_.on_lookup_miss(state, id);
}

void AppRegistryListener::on_renderer_available(const registry_neighbours::SharedState& state, std::string_view id,
                                                const renderer::Renderer& renderer) {
  heal_.on_renderer_available(state, id, renderer);
}

void AppRegistryListener::record_tombstone(const registry_neighbours::SharedState& state, std::string_view id,
                                           const renderer::Renderer& renderer, std::string_view reason) {
  heal_.record_tombstone(state, id, renderer, reason);
}

std::optional<std::string> AppRegistryListener::listening_active_renderer_id() {
  auto* evidence = listening_evidence_of(app_);
  return evidence != nullptr ? evidence->active_renderer_id() : std::nullopt;
}

void AppRegistryListener::set_listening_active_renderer(std::string_view id) {
  if (auto* evidence = listening_evidence_of(app_)) evidence->set_active_renderer(id);
}

void AppRegistryListener::close_listening_session(std::string_view id) {
  if (auto* evidence = listening_evidence_of(app_)) evidence->close_session(id);
}

void AppRegistryListener::on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>& renderers) {
  const auto state = app_.state<app_state_lock::AppStateLock>();
  const std::filesystem::path directory = state ? state->device_dir() : state::data_directory();
  zone_restore::on_renderer_list_for_boot_restore(directory, renderers, [this](std::string_view script) -> Status {
    if (!app_.get_window(kMainWindowLabel)) return fail("the main window is not open");
    // A list published while the page still loads must not lose the restore: it reaches the
    // page once its load has finished.
    if (const auto bridge = transport_event_bridge::bridge_of(app_)) bridge->eval_when_main_page_ready(std::string(script));
    return {};
  });
}

// The web view has no listener for this event yet.
void AppRegistryListener::emit_renderer_id_remapped(const nlohmann::json&) {}

void AppRegistryListener::start_rescue_probe(const registry_neighbours::SharedState& state, const std::string& ip,
                                             std::function<void(bool found)> done) {
  // A dual-stack device whose UPnP face vanished is asked directly at its address; the probe
  // blocks for up to half a minute, so it runs on the blocking pool of discovery's runtime.
  hooks::discovery_runtime()->post_blocking(
      [state, ip, done = std::move(done)] {
        upnp::DescriptionFetchContext fetch;
        fetch.state = state;
        fetch.services = raat::discovery_probe_dependencies_with_raat(raat_code_signing::records_of(*state));
        done(upnp::unicast_rescue_probe_ip(ip, fetch).ok());
      },
      "dual-stack rescue probe");
}

}  // namespace corvane::app
