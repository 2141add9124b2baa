#pragma once
// What the renderer registry, the picker list and the dual-stack recovery tell the areas built
// around them, and the owner object each program builds once, with those listeners, for its
// shared state. Each listener is optional: a registry without one tells nobody that part.
//
// Thread contract for every listener member: called on the thread that changed or read the
// registry (a discovery worker, a command body, a transport monitor), never with the state lock
// held. A member may take the state lock itself; none may wait on the network.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::listening_evidence {
class ListeningEvidence;
}

namespace corvane::registry {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// Zone self-heal: keeps the user's zone across a renderer that leaves and comes back.
class ZoneHealListener {
 public:
  virtual ~ZoneHealListener() = default;

  // A retired renderer id now lives on under a new one.
  virtual void notify_renderer_remapped(std::string_view retired_id, std::string_view new_id) = 0;
  // The live successor of a vanished id, if a tombstone of the heal names one. Takes the state lock.
  virtual std::optional<std::string> resolve_from_tombstone(const SharedState& state, std::string_view id) = 0;
  virtual void on_lookup_miss(const SharedState& state, std::string_view id) = 0;
  virtual void on_renderer_available(const SharedState& state, std::string_view id,
                                     const renderer::Renderer& renderer) = 0;
  // The active renderer is about to leave the registry.
  virtual void record_tombstone(const SharedState& state, std::string_view id, const renderer::Renderer& renderer,
                                std::string_view reason) = 0;
};

// What the web view's picker hears of the renderer list.
class PickerListener {
 public:
  virtual ~PickerListener() = default;

  // Every renderer list the picker is sent, before it is sent (the boot-time zone restore).
  virtual void on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>& renderers) = 0;
  // The payload of "renderer-id-remapped" for the web view.
  virtual void emit_renderer_id_remapped(const nlohmann::json& payload) = 0;
};

// Dual-stack recovery's unicast rescue probe.
class RescueProbe {
 public:
  virtual ~RescueProbe() = default;

  // Starts the probe of `ip` off the calling thread (it waits on the network for up to half a
  // minute) and calls `done` with whether the device answered.
  virtual void start_rescue_probe(const SharedState& state, const std::string& ip,
                                  std::function<void(bool found)> done) = 0;
};

// The renderer registry of one program: the listeners its operations report to and the
// listening records whose active renderer follows a remapped id, fixed when the program builds
// it. Where one is absent: nothing is told, no tombstone resolves, no listening session is open
// and no rescue probe runs (a dual-stack address then simply stays pending).
class RendererRegistry {
 public:
  struct Parts {
    std::shared_ptr<ZoneHealListener> zone_heal = nullptr;
    std::shared_ptr<PickerListener> picker = nullptr;
    std::shared_ptr<RescueProbe> rescue_probe = nullptr;
    // Not owned: held by the program's transport listener, which outlives the registry's use of it.
    listening_evidence::ListeningEvidence* listening = nullptr;
  };

  RendererRegistry() : RendererRegistry(Parts{}) {}
  explicit RendererRegistry(Parts parts) : parts_(std::move(parts)) {}

  ZoneHealListener* zone_heal() const { return parts_.zone_heal.get(); }
  PickerListener* picker() const { return parts_.picker.get(); }
  RescueProbe* rescue_probe() const { return parts_.rescue_probe.get(); }
  listening_evidence::ListeningEvidence* listening() const { return parts_.listening; }

 private:
  const Parts parts_;
};

// A registry that reports to nobody (tests and benches that exercise the registry alone).
inline std::shared_ptr<RendererRegistry> registry_without_listeners() { return std::make_shared<RendererRegistry>(); }

}  // namespace corvane::registry
