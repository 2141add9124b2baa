#pragma once
// The app's answer to the renderer registry: zone self-heal, listening evidence and the
// boot-time zone restore live in this process. The remap event for the web view is not sent.

#include "advance/active_zone_heal.hpp"
#include "platform/shell.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app {

class AppRegistryListener final : public registry_neighbours::RegistryListener {
 public:
  // The self-heal's events and the restore script reach the web view of `app`.
  explicit AppRegistryListener(const platform::shell::AppHandle& app);

  void notify_renderer_remapped(std::string_view retired_id, std::string_view new_id) override;
  std::optional<std::string> resolve_from_tombstone(const registry_neighbours::SharedState& state,
                                                    std::string_view id) override;
  void on_lookup_miss(const registry_neighbours::SharedState& state, std::string_view id) override;
  void on_renderer_available(const registry_neighbours::SharedState& state, std::string_view id,
                             const renderer::Renderer& renderer) override;
  void record_tombstone(const registry_neighbours::SharedState& state, std::string_view id,
                        const renderer::Renderer& renderer, std::string_view reason) override;
  std::optional<std::string> listening_active_renderer_id() override;
  void set_listening_active_renderer(std::string_view id) override;
  void close_listening_session(std::string_view id) override;
  void on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>& renderers) override;
  void emit_renderer_id_remapped(const nlohmann::json& payload) override;
  void start_rescue_probe(const registry_neighbours::SharedState& state, const std::string& ip,
                          std::function<void(bool found)> done) override;

 private:
  const platform::shell::AppHandle app_;
  active_zone_heal::ActiveZoneHeal heal_;
};

}  // namespace corvane::app
