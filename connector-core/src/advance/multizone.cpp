#include "advance/multizone.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "net/lan_address.hpp"
#include "state/app_state_lock.hpp"
#include "advance/multizone_runtime.hpp"

namespace corvane::multizone {
namespace {

constexpr std::string_view kMultizoneTarget = "corvane_connector_core::multizone";

std::vector<std::string> split_dashes(std::string_view id) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dash = id.find('-', start);
    parts.emplace_back(id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return parts;
    start = dash + 1;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const MultizoneResult& result) {
  nlohmann::ordered_json object;
  object["renderer_id"] = result.renderer_id;
  object["success"] = result.success;
  object["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  return object;
}

nlohmann::ordered_json to_json(const std::vector<MultizoneResult>& results) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& result : results) array.push_back(to_json(result));
  return array;
}

Result<MultizoneRenderer> multizone_renderer_from_json(const nlohmann::json& value) {
  const nlohmann::json* id = nullptr;
  const nlohmann::json* volume = nullptr;
  if (value.is_object()) {
    if (const auto found = value.find("renderer_id"); found != value.end()) id = &*found;
    if (const auto found = value.find("volume"); found != value.end()) volume = &*found;
  } else if (value.is_array() && value.size() == 2) {
    id = &value[0];
    volume = &value[1];
  } else {
    return fail("invalid type: expected struct MultizoneRenderer");
  }
  if (id == nullptr) return fail("missing field `renderer_id`");
  if (!id->is_string()) return fail("invalid type: `renderer_id` must be a string");
  MultizoneRenderer renderer{id->get<std::string>(), std::nullopt};
  if (volume != nullptr && !volume->is_null()) {
    if (!volume->is_number_unsigned() || volume->get<std::uint64_t>() > UINT32_MAX) {
      return fail("invalid value: `volume` must be an unsigned 32-bit integer");
    }
    renderer.volume = volume->get<std::uint32_t>();
  }
  return renderer;
}

std::optional<std::pair<std::string, renderer::Renderer>> find_renderer(const RendererMap& renderers,
                                                                        std::string_view renderer_id) {
  if (const auto found = renderers.find(std::string(renderer_id)); found != renderers.end()) {
    return std::make_pair(found->first, found->second);
  }
  const auto parts = split_dashes(renderer_id);
  if (parts.size() <= 4) return std::nullopt;
  const std::string address = fmt::format("{}.{}.{}.{}", parts[parts.size() - 4], parts[parts.size() - 3],
                                          parts[parts.size() - 2], parts[parts.size() - 1]);
  if (!proxy::parse_ipv4(address)) return std::nullopt;
  // Map order is unspecified; the smallest key keeps the answer the same from run to run.
  const std::pair<const std::string, renderer::Renderer>* match = nullptr;
  for (const auto& entry : renderers) {
    if (entry.second.ip == address && (match == nullptr || entry.first < match->first)) match = &entry;
  }
  if (match == nullptr) return std::nullopt;
  CORVANE_LOG_INFO(kMultizoneTarget, "[Multizone] renderer '{}' not found by ID, matched by IP {} → '{}'", renderer_id, address,
                   match->first);
  return std::make_pair(match->first, match->second);
}

sync::SyncTarget sync_target_of(const renderer::Renderer& renderer) {
  return {renderer.id, renderer.name, renderer.transport_type, renderer.control_url, renderer.ip};
}

Result<std::vector<sync::SyncTarget>> build_sync_targets(const SharedState& state,
                                                         const std::vector<MultizoneRenderer>& renderers) {
  auto locked = state->lock();
  if (!locked) return locked.error();
  std::vector<sync::SyncTarget> targets;
  for (const auto& requested : renderers) {
    if (auto found = find_renderer(locked.value()->renderers, requested.renderer_id)) {
      auto target = sync_target_of(found->second);
      target.renderer_id = found->first;
      targets.push_back(std::move(target));
    } else {
      CORVANE_LOG_WARN(kMultizoneTarget, "[Multizone] renderer {} not found in state (checked ID + IP fallback)",
                       requested.renderer_id);
    }
  }
  return targets;
}

void cancel_drift_monitor(const SharedState& state) {
  std::optional<watch::Sender<bool>> sender;
  {
    auto locked = state->lock();
    if (!locked) return;
    sender = std::exchange(locked.value()->drift_monitor_cancel, std::nullopt);
  }
  if (!sender) return;
  sender->send(true);
  CORVANE_LOG_INFO(kMultizoneTarget, "[Sync] cancelled previous drift monitor");
}

void note_member_transport_command(const SharedState& state, std::string_view renderer_id) {
  {
    auto& shared = multizone::runtime_of(*state).group;
    std::lock_guard lock(shared.mutex);
    const bool member = std::any_of(shared.members.begin(), shared.members.end(),
                                    [&](const sync::SyncTarget& target) { return target.renderer_id == renderer_id; });
    if (!member) return;
  }
  bool running = false;
  if (auto locked = state->lock()) running = locked.value()->drift_monitor_cancel.has_value();
  if (!running) return;
  CORVANE_LOG_INFO(kMultizoneTarget, "[Multizone] transport command for group member {} — ending the drift monitor",
                   renderer_id);
  cancel_drift_monitor(state);
}

std::vector<std::string> current_group_members(GroupMembers& group) {
  std::lock_guard lock(group.mutex);
  std::vector<std::string> ids;
  for (const auto& target : group.members) ids.push_back(target.renderer_id);
  return ids;
}

void remember_group(GroupMembers& group, std::vector<sync::SyncTarget> members) {
  std::lock_guard lock(group.mutex);
  group.members = std::move(members);
}

std::vector<sync::SyncTarget> take_group_members(GroupMembers& group) {
  std::lock_guard lock(group.mutex);
  return std::exchange(group.members, {});
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace corvane::multizone
