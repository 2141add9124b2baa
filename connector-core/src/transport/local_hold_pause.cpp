#include "transport/local_hold_pause.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"

namespace corvane::local_hold_pause {

SoapPauseProbe LocalHolds::probe_state(std::string_view renderer_id) const {
  std::lock_guard lock(probe_mutex_);
  const auto found = probes_.find(renderer_id);
  return found == probes_.end() ? SoapPauseProbe::NotProbed : found->second;
}

void LocalHolds::remember_probe(std::string_view renderer_id, bool succeeded) {
  std::lock_guard lock(probe_mutex_);
  probes_.insert_or_assign(std::string(renderer_id), succeeded ? SoapPauseProbe::Works : SoapPauseProbe::Fails);
}

std::optional<std::uint32_t> LocalHolds::latched_seek_seconds(std::string_view renderer_id) const {
  std::lock_guard lock(hold_mutex_);
  const auto found = holds_.find(renderer_id);
  if (found == holds_.end() || !found->second.latched_ms || *found->second.latched_ms < 1000) return std::nullopt;
  return static_cast<std::uint32_t>(*found->second.latched_ms / 1000);
}

void LocalHolds::hold(std::string_view renderer_id, HoldState state) {
  std::lock_guard lock(hold_mutex_);
  holds_.insert_or_assign(std::string(renderer_id), std::move(state));
}

void LocalHolds::clear_renderer_session(std::string_view renderer_id) {
  {
    std::lock_guard lock(probe_mutex_);
    if (const auto found = probes_.find(renderer_id); found != probes_.end()) probes_.erase(found);
  }
  // The hold registry before the proxy's halt registry, always in this order.
  std::lock_guard lock(hold_mutex_);
  const auto found = holds_.find(renderer_id);
  if (found == holds_.end()) return;
  if (found->second.halts) found->second.halts->clear_session_halt(found->second.session_id);
  holds_.erase(found);
}

bool LocalHolds::is_active(std::string_view renderer_id) const {
  std::lock_guard lock(hold_mutex_);
  return holds_.find(renderer_id) != holds_.end();
}

}  // namespace corvane::local_hold_pause
