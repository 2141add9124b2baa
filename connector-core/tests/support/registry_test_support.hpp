#pragma once
// A fresh application state and renderer records for the registry, face and list tests.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/dual_stack_orphan_recovery.hpp"
#include "registry/raat_code_signing.hpp"
#include "registry/registry_listener.hpp"
#include "model/renderer.hpp"

namespace corvane::registry_test {

inline std::shared_ptr<app_state_lock::AppStateLock> make_state(
    std::shared_ptr<registry::RendererRegistry> registry = registry::registry_without_listeners(),
    std::filesystem::path device_dir = state::data_directory()) {
  return std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, std::move(registry),
                                                        playback::playback_without_parts(), transport::transport_without_parts(),
                                                        std::move(device_dir));
}

// A zone self-heal that does nothing: a test derives from it to hear only the calls it checks.
class QuietZoneHeal : public registry::ZoneHealListener {
 public:
  void notify_renderer_remapped(std::string_view, std::string_view) override {}
  std::optional<std::string> resolve_from_tombstone(const registry::SharedState&, std::string_view) override {
    return std::nullopt;
  }
  void on_lookup_miss(const registry::SharedState&, std::string_view) override {}
  void on_renderer_available(const registry::SharedState&, std::string_view, const renderer::Renderer&) override {}
  void record_tombstone(const registry::SharedState&, std::string_view, const renderer::Renderer&,
                        std::string_view) override {}
};

inline renderer::Renderer make_renderer(std::string id, std::string ip, std::string name = "Player",
                                        std::string transport = "upnp") {
  renderer::Renderer r;
  r.id = std::move(id);
  r.ip = std::move(ip);
  r.name = std::move(name);
  r.transport_type = std::move(transport);
  return r;
}

// A UPnP face that can be sent music.
inline renderer::Renderer playable_upnp(std::string id, std::string ip, std::string name = "Player") {
  auto r = make_renderer(std::move(id), ip, std::move(name));
  r.location = "http://" + ip + ":49152/description.xml";
  r.control_url = "http://" + ip + ":49152/avt";
  r.can_play = true;
  return r;
}

inline void put(app_state_lock::AppStateLock& state, const renderer::Renderer& r) {
  auto locked = state.lock();
  locked.value()->renderers.insert_or_assign(r.id, r);
}

// Each test builds its own state, whose files land in a private folder. The state's registry
// reports to no listener unless a test builds it with some (`listen_with`).
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_dir_ = pattern;
    state_ = make_state(registry::registry_without_listeners(), device_dir());
  }
  void TearDown() override { std::filesystem::remove_all(home_dir_); }
  // Replaces the fixture's state by an empty one whose registry reports to `listeners`.
  void listen_with(registry::RendererRegistry::Parts listeners) {
    state_ = make_state(std::make_shared<registry::RendererRegistry>(std::move(listeners)), device_dir());
  }
  std::filesystem::path device_dir() const { return home_dir_ / ".corvane"; }

  std::filesystem::path home_dir_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

}  // namespace corvane::registry_test
