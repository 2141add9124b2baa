#include "registry/registry_neighbours.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace corvane::registry_neighbours {
namespace {

struct Slot {
  std::mutex mutex;  // guards installed
  std::shared_ptr<const Neighbours> installed = std::make_shared<const Neighbours>();
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void install(Neighbours neighbours) {
  auto replacement = std::make_shared<const Neighbours>(std::move(neighbours));
  std::lock_guard lock(slot().mutex);
  slot().installed = std::move(replacement);
}

std::shared_ptr<const Neighbours> current() {
  std::lock_guard lock(slot().mutex);
  return slot().installed;
}

std::optional<std::string> listening_active_renderer_id() {
  const auto neighbours = current();
  if (!neighbours->listening_evidence.active_renderer_id) return std::nullopt;
  return neighbours->listening_evidence.active_renderer_id();
}

nlohmann::json fleet_beacon_context() {
  const auto neighbours = current();
  if (!neighbours->fleet_beacon_context) return nlohmann::json::object();
  return neighbours->fleet_beacon_context();
}

}  // namespace corvane::registry_neighbours
