#include "discovery/byebye.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "state/app_state_lock.hpp"
#include "logging/diagnostic_log.hpp"
#include "registry/discovery_stability.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "model/renderer_profile.hpp"
#include "registry/renderer_registry.hpp"
#include "registry/renderer_list.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kByebyeTarget = "corvane_connector_core::upnp::byebye";
constexpr int kUnseenGraceSeconds = 90;

bool is_candidate(const std::string& id, const renderer::Renderer& record, const std::optional<std::string>& device_uuid,
                  std::string_view location, std::string_view source_ip) {
  if (renderer::transport_kind_of(record) != renderer::TransportKind::upnp &&
      renderer::transport_kind_of(record) != renderer::TransportKind::openhome) {
    return false;
  }
  // A byebye is an unauthenticated multicast datagram: only the device itself may retire its
  // records, so the sender must be the address the record was described at.
  if (source_ip.empty() || ascii::trim(record.ip) != source_ip) return false;
  if (!location.empty() && !record.location.empty() && ascii::trim(record.location) == location) return true;
  return device_uuid && renderer_registry::normalize_durable_id(id) == renderer_registry::normalize_durable_id(*device_uuid);
}

}  // namespace

std::optional<std::string> usn_device_uuid(std::string_view usn) {
  usn = ascii::trim(usn);
  if (usn.size() < 5) return std::nullopt;
  if (ascii::lower(usn.substr(0, 5)) != "uuid:") return std::nullopt;
  std::string_view uuid = usn.substr(5);
  if (const auto end = uuid.find("::"); end != std::string_view::npos) uuid = uuid.substr(0, end);
  uuid = ascii::trim(uuid);
  if (uuid.empty()) return std::nullopt;
  return std::string(uuid);
}

void remove_renderer_by_ssdp_bye(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                 const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                 const std::optional<std::string>& usn, const std::optional<std::string>& location,
                                 std::string_view source_ip, const time::Clock& clock) {
  const std::optional<std::string> device_uuid = usn ? usn_device_uuid(*usn) : std::nullopt;
  const std::string_view wanted_location = location ? ascii::trim(*location) : std::string_view();
  const std::string_view sender = ascii::trim(source_ip);
  std::vector<std::string> candidates;
  {
    auto locked = state->lock();
    if (!locked) return;
    for (const auto& [id, record] : locked.value()->renderers) {
      if (is_candidate(id, record, device_uuid, wanted_location, sender)) candidates.push_back(id);
    }
  }
  if (candidates.empty()) {
    CORVANE_LOG_DEBUG(kByebyeTarget, "SSDP byebye: no matching renderer to remove");
    return;
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<std::string> removed_names;
  std::size_t held = 0;
  for (const auto& id : candidates) {
    renderer::Renderer record;
    {
      auto locked = state->lock();
      if (!locked) break;
      const auto found = locked.value()->renderers.find(id);
      if (found == locked.value()->renderers.end()) continue;
      record = found->second;
    }
    const std::string unseen = discovery_stability::unseen_key(record.ip, id);
    if (!discovery_stability::stability_of(*state).unseen_grace_elapsed(unseen, renderer::device_profile_of(record), clock)) {
      discovery_stability::stability_of(*state).mark_renderer_unseen(unseen, clock);
      ++held;
      CORVANE_LOG_INFO(kByebyeTarget, "SSDP byebye: deferring removal of {} @ {} (quentra unseen grace {}s)",
                       log_sanitizer::escape_control_bytes(record.name), record.ip, kUnseenGraceSeconds);
      continue;
    }
    renderer_registry::before_renderer_removed(state, id, "ssdp_byebye");
    bool removed = false;
    {
      auto locked = state->lock();
      if (!locked) break;
      removed = locked.value()->renderers.erase(id) > 0;
    }
    if (!removed) continue;
    removed_names.push_back(log_sanitizer::escape_control_bytes(record.name));
    const nlohmann::json data = {{"ip", record.ip},
                                 {"location", location ? nlohmann::json(*location) : nlohmann::json(nullptr)},
                                 {"reason", "ssdp_byebye"},
                                 {"usn", usn ? nlohmann::json(*usn) : nlohmann::json(nullptr)}};
    diagnostic_log::log("warn", "discovery", fmt::format("Device lost: {} (SSDP byebye)", record.name), data);
  }
  if (held > 0) {
    CORVANE_LOG_DEBUG(kByebyeTarget, "SSDP byebye: {} quentra-class renderer(s) held in zone during grace", held);
  }
  if (removed_names.empty()) return;
  CORVANE_LOG_INFO(kByebyeTarget, "SSDP byebye: removed {} renderer(s): {}", removed_names.size(), removed_names);
  emit_renderer_list(emitter, state, clock);
}

}  // namespace corvane::upnp
