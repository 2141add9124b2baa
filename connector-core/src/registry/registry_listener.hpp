#pragma once
// What the renderer registry, the picker list and the renderer-list emission tell the areas
// built around them (zone self-heal, listening evidence, boot-time zone restore, the web
// view's remap event). The process hands one listener to its shared state when it builds it;
// registry code reaches it through the state it already holds.
//
// Thread contract for every member: called on the thread that changed or read the registry
// (a discovery worker, a command body, a transport monitor), never with the state lock held.
// A member may take the state lock itself; none may wait on the network.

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

namespace corvane::registry_neighbours {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

class RegistryListener {
 public:
  virtual ~RegistryListener() = default;

  // Zone self-heal: a retired renderer id now lives on under a new one.
  virtual void notify_renderer_remapped(std::string_view retired_id, std::string_view new_id) = 0;
  // The live successor of a vanished id, if a tombstone names one. Takes the state lock.
  virtual std::optional<std::string> resolve_from_tombstone(const SharedState& state, std::string_view id) = 0;
  virtual void on_lookup_miss(const SharedState& state, std::string_view id) = 0;
  virtual void on_renderer_available(const SharedState& state, std::string_view id,
                                     const renderer::Renderer& renderer) = 0;
  virtual void record_tombstone(const SharedState& state, std::string_view id, const renderer::Renderer& renderer,
                                std::string_view reason) = 0;

  // Listening evidence: the renderer of the open listening session, if any.
  virtual std::optional<std::string> listening_active_renderer_id() = 0;
  virtual void set_listening_active_renderer(std::string_view id) = 0;
  virtual void close_listening_session(std::string_view id) = 0;

  // Boot-time zone restore sees every renderer list the picker is sent.
  virtual void on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>& renderers) = 0;
  // Sends "renderer-id-remapped" to the web view.
  virtual void emit_renderer_id_remapped(const nlohmann::json& payload) = 0;

  // Dual-stack recovery: starts the unicast rescue probe of `ip` off the calling thread (it
  // waits on the network for up to half a minute) and calls `done` with whether the device
  // answered. Without one, the address simply stays pending.
  virtual void start_rescue_probe(const SharedState& state, const std::string& ip,
                                  std::function<void(bool found)> done) = 0;
};

// For a process (or a test) without those areas: nothing is told, no tombstone resolves, no
// listening session is open and no rescue probe runs. A test derives from it to hear only the calls it checks.
class NoRegistryListener : public RegistryListener {
 public:
  void notify_renderer_remapped(std::string_view, std::string_view) override {}
  std::optional<std::string> resolve_from_tombstone(const SharedState&, std::string_view) override {
    return std::nullopt;
  }
  void on_lookup_miss(const SharedState&, std::string_view) override {}
  void on_renderer_available(const SharedState&, std::string_view, const renderer::Renderer&) override {}
  void record_tombstone(const SharedState&, std::string_view, const renderer::Renderer&, std::string_view) override {}
  std::optional<std::string> listening_active_renderer_id() override { return std::nullopt; }
  void set_listening_active_renderer(std::string_view) override {}
  void close_listening_session(std::string_view) override {}
  void on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>&) override {}
  void emit_renderer_id_remapped(const nlohmann::json&) override {}
  void start_rescue_probe(const SharedState&, const std::string&, std::function<void(bool)>) override {}
};

inline std::shared_ptr<RegistryListener> no_registry_listener() { return std::make_shared<NoRegistryListener>(); }

}  // namespace corvane::registry_neighbours
