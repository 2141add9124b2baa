#include "app_registry_listener.hpp"

#include <nlohmann/json.hpp>

#include "advance/active_zone_heal.hpp"
#include "advance/zone_restore.hpp"
#include "common/runtime.hpp"
#include "discovery/description_fetch.hpp"
#include "discovery/unicast_rescue.hpp"
#include "neighbour_hooks.hpp"
#include "renderers/program_probes.hpp"
#include "shell_config.hpp"
#include "transport_event_bridge.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app {

void AppPickerListener::on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>& renderers) {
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

void AppPickerListener::emit_renderer_id_remapped(const nlohmann::json& payload) {
  // A page holding the retired id learns its successor; a failed emit changes nothing here.
  (void)app_.emit("renderer-id-remapped", payload.dump());
}

void AppRescueProbe::start_rescue_probe(const registry::SharedState& state, const std::string& ip,
                                        std::function<void(bool found)> done) {
  // A dual-stack device whose UPnP face vanished is asked directly at its address; the probe
  // blocks for up to half a minute, so it runs on the blocking pool of discovery's runtime.
  hooks::discovery_runtime()->post_blocking(
      [state, ip, done = std::move(done)] {
        upnp::DescriptionFetchContext fetch;
        fetch.state = state;
        fetch.services = upnp::program_renderer_probes_of(*state);
        done(upnp::unicast_rescue_probe_ip(ip, fetch).ok());
      },
      "dual-stack rescue probe");
}

std::shared_ptr<registry::RendererRegistry> app_renderer_registry(const platform::shell::AppHandle& app,
                                                                  listening_evidence::ListeningEvidence& listening) {
  return std::make_shared<registry::RendererRegistry>(registry::RendererRegistry::Parts{
      .zone_heal = std::make_shared<active_zone_heal::ActiveZoneHeal>(
          [app](std::string_view event, const nlohmann::json& payload) { (void)app.emit(event, payload.dump()); }),
      .picker = std::make_shared<AppPickerListener>(app),
      .rescue_probe = std::make_shared<AppRescueProbe>(),
      .listening = &listening,
  });
}

}  // namespace corvane::app
