#pragma once
// The app's renderer registry: the zone self-heal, the listening records of its transport
// listener, the boot-time zone restore and the dual-stack rescue probe live in this process,
// and every remapped id reaches the web view as "renderer-id-remapped".

#include <memory>

#include "platform/shell.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::listening_evidence {
class ListeningEvidence;
}

namespace corvane::app {

// Hands every renderer list to the boot-time zone restore, whose script reaches the main page,
// and sends each id remap to the web views.
class AppPickerListener final : public registry::PickerListener {
 public:
  explicit AppPickerListener(const platform::shell::AppHandle& app) : app_(app) {}

  void on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>& renderers) override;
  void emit_renderer_id_remapped(const nlohmann::json& payload) override;

 private:
  const platform::shell::AppHandle app_;
};

// Runs the unicast rescue probe on the blocking pool of discovery's runtime.
class AppRescueProbe final : public registry::RescueProbe {
 public:
  void start_rescue_probe(const registry::SharedState& state, const std::string& ip,
                          std::function<void(bool found)> done) override;
};

// The registry of the app's state: its self-heal's events reach the web view of `app`, and the
// active listening renderer is the one `listening` (the transport listener's records) holds.
std::shared_ptr<registry::RendererRegistry> app_renderer_registry(const platform::shell::AppHandle& app,
                                                                  listening_evidence::ListeningEvidence& listening);

}  // namespace corvane::app
