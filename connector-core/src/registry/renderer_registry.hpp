#pragma once
// Continuity of renderer ids: retired ids keep leading to the present record of the same
// device through an alias table, a normalised id and a durable key per physical device.
// Every operation takes the state lock itself; call them with the lock released. They report
// to the listeners the program built the state's registry with (registry/registry_listener.hpp).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::renderer_registry {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using RendererMap = std::unordered_map<std::string, renderer::Renderer>;

// Upper bound on renderer map entries: peers on the LAN choose how many ids they announce, and
// every entry costs a description, a monitor and a list row.
inline constexpr std::size_t kMaxRegisteredRenderers = 256;

struct LookupResult {
  std::string canonical_id;
  renderer::Renderer renderer;
  // The id asked for, when it differs from canonical_id.
  std::optional<std::string> stale_id;
};

// Whether a record may be put into the map under `id`: a replacement always may, a new id
// only while the map is below kMaxRegisteredRenderers. Call under the state lock.
bool admits_renderer(const RendererMap& renderers, std::string_view id);

void register_alias(const SharedState& state, std::string_view retired_id, std::string_view new_id,
                    std::string_view reason);

// Errors: "poisoned lock: another task failed inside", "Renderer {} not found".
Result<LookupResult> lookup_renderer(const SharedState& state, std::string_view id);

// Trimmed, one leading "uuid:" removed, ASCII letters lower-cased.
std::string normalize_durable_id(std::string_view id);

// "udn:", hardware zone key, "ip:" or "id:" form.
std::string durable_key_for_renderer(const renderer::Renderer& renderer);

// Called with the lock released after `id` was inserted or replaced in the map.
void after_renderer_inserted(const SharedState& state, std::string_view id);

// Called with the lock released before `id` is removed from the map.
void before_renderer_removed(const SharedState& state, std::string_view id, std::string_view reason);

void emit_registry_orphan_detected(std::string_view stale_id, std::string_view reason);

}  // namespace corvane::renderer_registry
