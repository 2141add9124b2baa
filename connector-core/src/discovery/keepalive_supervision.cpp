#include "discovery/keepalive_supervision.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state/app_state_lock.hpp"
#include "common/thread_name.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/discovery_stability.hpp"
#include "discovery/keepalive.hpp"
#include "logging/logging.hpp"
#include "diagnostics/panic_hook.hpp"
#include "renderers/raat/sood_query.hpp"
#include "registry/renderer_registry.hpp"
#include "registry/renderer_list.hpp"
#include "discovery/unicast_rescue.hpp"

namespace corvane::keepalive {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::keepalive";
constexpr std::string_view kUpnpFailureReason = "location probe and unicast rescue failed";
constexpr std::string_view kLegacyFailureReason = "connection timeout or refused on :80";

bool is_upnp_supervised(std::string_view transport_type) {
  return transport_type == "upnp" || transport_type == "openhome";
}

bool is_legacy_supervised(std::string_view transport_type) {
  return transport_type == "raat" || transport_type == "bluesound";
}

// A poisoned state lock means another task failed while changing the registry: the loops
// neither read nor change a registry that may be half-updated, and try again next pass.
std::vector<renderer::Renderer> take_snapshot(app_state_lock::AppStateLock& state,
                                              bool (*supervised)(std::string_view)) {
  std::vector<renderer::Renderer> rows;
  auto guard = state.lock();
  if (!guard) {
    CORVANE_LOG_WARN(kTarget, "[Keepalive] state lock poisoned — pass skipped");
    return rows;
  }
  for (const auto& [id, record] : (*guard)->renderers) {
    if (supervised(record.transport_type)) rows.push_back(record);
  }
  return rows;
}

std::string unseen_key_of(const renderer::Renderer& row) {
  return discovery_stability::unseen_key(row.ip, row.id);
}

}  // namespace

SupervisionProbes network_probes(const SharedState& state, const upnp::ProbeDependencies& services) {
  upnp::DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = services;
  SupervisionProbes probes;
  probes.location_answers = [](const std::string& location) { return probe_upnp_location(location).ok(); };
  probes.unicast_rescue = [fetch](const std::string& ip) { return upnp::unicast_rescue_probe_ip(ip, fetch); };
  probes.http_answers = [](const std::string& ip) { return ping_http(ip); };
  probes.sood_answers = [](const std::string& ip) { return sood_confirm(ip, raat::build_sood_query()); };
  return probes;
}

// ---- UPnP and OpenHome ---------------------------------------------------------------------

UpnpKeepalive::UpnpKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                             const time::Clock& clock)
    : emitter_(std::move(emitter)), state_(std::move(state)), probes_(std::move(probes)), clock_(clock) {}

std::uint8_t UpnpKeepalive::failure_count(std::string_view id) const {
  const auto found = failures_.find(std::string(id));
  return found == failures_.end() ? 0 : found->second;
}

bool UpnpKeepalive::holds_removed(std::string_view id) const { return removed_.contains(std::string(id)); }

void UpnpKeepalive::run_pass() {
  for (const auto& row : take_snapshot(*state_, is_upnp_supervised)) supervise(row);
  readd_answering();
}

bool UpnpKeepalive::answers(const std::string& location, const std::string& ip) const {
  if (probes_.location_answers && probes_.location_answers(location)) return true;
  return probes_.unicast_rescue && probes_.unicast_rescue(ip);
}

bool UpnpKeepalive::is_active_renderer(std::string_view id) const {
  auto guard = state_->lock();
  if (!guard) return false;
  const auto& active = (*guard)->active_renderer_id;
  return active.has_value() && *active == id;
}

void UpnpKeepalive::supervise(const renderer::Renderer& row) {
  if (discovery_stability::is_in_backoff(row.id, clock_)) {
    CORVANE_LOG_DEBUG(kTarget, "[Keepalive/UPnP] {} @ {} — rediscovery backoff active", row.name, row.ip);
    return;
  }
  const std::string unseen = unseen_key_of(row);

  if (answers(row.location, row.ip)) {
    failures_.erase(row.id);
    clear_unicast_rescue(row.id);
    discovery_stability::clear_probe_success(row.id);
    discovery_stability::clear_renderer_unseen(unseen);
    CORVANE_LOG_DEBUG(kTarget, "[Keepalive/UPnP] {} @ {} ✓", row.name, row.ip);
    return;
  }

  if (discovery_logic::renderer_is_quentra(row.name, row.model, row.manufacturer)) {
    const auto [decision, dead_count] = apply_unicast_rescue_decision(row.id, row.name, row.ip, true);
    if (decision != kEvict) {
      discovery_stability::mark_renderer_unseen(unseen, clock_);
      CORVANE_LOG_WARN(kTarget, "[Keepalive/UPnP] {} @ {} — unicast rescue pending (holding in zone)", row.name,
                       row.ip);
      return;
    }
  }

  const std::string_view kind = discovery_stability::classify_probe_failure(kUpnpFailureReason);
  discovery_stability::record_probe_failure(row.id, kUpnpFailureReason);
  std::uint8_t& count = failures_[row.id];
  if (count < 255) ++count;

  if (discovery_stability::is_unstable(row.id)) {
    discovery_stability::log_backoff_summary(row.id, row.name, row.ip, clock_);
  } else {
    CORVANE_LOG_WARN(kTarget, "[Keepalive/UPnP] {} @ {} — probe failed ({}/{}): {} ({})", row.name, row.ip, count,
                     kUpnpFailuresToRemove, kUpnpFailureReason, kind);
  }
  if (count < kUpnpFailuresToRemove) return;

  if (is_active_renderer(row.id)) {
    CORVANE_LOG_WARN(kTarget, "[Keepalive/{}] {} @ {} — {} failed probes but skipping removal (active playback)",
                     "UPnP", row.name, row.ip, count);
    count = kWithheldFailureCount;
    return;
  }
  if (!discovery_stability::unseen_grace_elapsed(unseen, row.name, row.model, row.manufacturer, clock_)) {
    discovery_stability::mark_renderer_unseen(unseen, clock_);
    CORVANE_LOG_WARN(kTarget, "[Keepalive/{}] {} @ {} — {} failed probes; holding in zone (quentra unseen grace {}s)",
                     "UPnP", row.name, row.ip, count, discovery_stability::kUnseenGrace.count());
    count = kWithheldFailureCount;
    return;
  }

  CORVANE_LOG_WARN(kTarget, "[Keepalive/{}] {} @ {} — removing after {} failed probes ({})", "UPnP", row.name, row.ip,
                   count, kind);
  remove_from_registry(row.id);
}

void UpnpKeepalive::remove_from_registry(const std::string& id) {
  renderer_registry::before_renderer_removed(state_, id, "UPnP");
  {
    auto guard = state_->lock();
    if (!guard) return;
    auto& renderers = (*guard)->renderers;
    if (auto found = renderers.find(id); found != renderers.end()) {
      removed_.insert_or_assign(id, RemovedRenderer{std::move(found->second)});
      renderers.erase(found);
    }
  }
  failures_.erase(id);
  emit_list();
}

void UpnpKeepalive::readd_answering() {
  for (auto entry = removed_.begin(); entry != removed_.end();) {
    const auto& [id, removed] = *entry;
    if (discovery_stability::is_in_backoff(id, clock_) ||
        !answers(removed.renderer.location, removed.renderer.ip)) {
      ++entry;
      continue;
    }
    {
      auto guard = state_->lock();
      if (!guard) {
        ++entry;
        continue;
      }
      CORVANE_LOG_INFO(kTarget, "[Keepalive/UPnP] {} @ {} back online — re-adding", removed.renderer.name,
                       removed.renderer.ip);
      (*guard)->renderers.insert_or_assign(id, removed.renderer);
    }
    entry = removed_.erase(entry);
    emit_list();
  }
}

void UpnpKeepalive::emit_list() const { upnp::emit_renderer_list(emitter_, state_); }

// ---- RAAT and BluOS ------------------------------------------------------------------------

LegacyKeepalive::LegacyKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                                 const time::Clock& clock)
    : emitter_(std::move(emitter)), state_(std::move(state)), probes_(std::move(probes)), clock_(clock) {}

bool LegacyKeepalive::holds_removed_at(std::string_view ip) const { return removed_.contains(std::string(ip)); }

void LegacyKeepalive::run_pass() {
  for (const auto& row : take_snapshot(*state_, is_legacy_supervised)) supervise(row);
  readd_answering();
}

void LegacyKeepalive::supervise(const renderer::Renderer& row) {
  if (discovery_stability::is_in_backoff(row.id, clock_)) return;
  const std::string unseen = unseen_key_of(row);

  if (probes_.http_answers && probes_.http_answers(row.ip)) {
    clear_unicast_rescue(row.id);
    discovery_stability::clear_probe_success(row.id);
    discovery_stability::clear_renderer_unseen(unseen);
    CORVANE_LOG_DEBUG(kTarget, "[Keepalive] {} @ {} ✓", row.name, row.ip);
    return;
  }
  if (probes_.sood_answers && probes_.sood_answers(row.ip)) {
    log_keepalive_unicast_rescue(row.name, row.ip, false);
    clear_unicast_rescue(row.id);
    CORVANE_LOG_DEBUG(kTarget, "[Keepalive] {} @ {} — SOOD unicast rescue OK (HTTP unreachable but device alive)",
                      row.name, row.ip);
    discovery_stability::clear_probe_success(row.id);
    discovery_stability::clear_renderer_unseen(unseen);
    return;
  }

  discovery_stability::record_probe_failure(row.id, kLegacyFailureReason);
  const auto [decision, dead_count] = apply_unicast_rescue_decision(row.id, row.name, row.ip, true);
  if (decision != kEvict) {
    discovery_stability::mark_renderer_unseen(unseen, clock_);
    CORVANE_LOG_WARN(kTarget, "[Keepalive] {} @ {} — unicast SOOD rescue pending ({} consecutive dead, holding)",
                     row.name, row.ip, dead_count == 0 ? 1 : dead_count);
    return;
  }

  const std::string_view kind = discovery_stability::classify_probe_failure(kLegacyFailureReason);
  if (!discovery_stability::unseen_grace_elapsed(unseen, row.name, row.model, row.manufacturer, clock_)) {
    discovery_stability::mark_renderer_unseen(unseen, clock_);
    if (discovery_stability::is_unstable(row.id)) {
      discovery_stability::log_backoff_summary(row.id, row.name, row.ip, clock_);
    } else {
      CORVANE_LOG_WARN(kTarget, "[Keepalive] {} @ {} not responding — holding in zone (quentra unseen grace {}s, {})",
                       row.name, row.ip, discovery_stability::kUnseenGrace.count(), kind);
    }
    return;
  }

  if (discovery_stability::is_unstable(row.id)) {
    discovery_stability::log_backoff_summary(row.id, row.name, row.ip, clock_);
  } else {
    CORVANE_LOG_WARN(kTarget, "[Keepalive] {} @ {} not responding — removing from renderer list ({})", row.name,
                     row.ip, kind);
  }
  {
    auto guard = state_->lock();
    if (!guard) return;
    auto& renderers = (*guard)->renderers;
    if (auto found = renderers.find(row.id); found != renderers.end()) {
      removed_.insert_or_assign(row.ip, RemovedRenderer{std::move(found->second)});
      renderers.erase(found);
    }
  }
  emit_list();
}

void LegacyKeepalive::readd_answering() {
  for (auto entry = removed_.begin(); entry != removed_.end();) {
    const auto& [ip, removed] = *entry;
    const bool answered =
        (probes_.http_answers && probes_.http_answers(ip)) || (probes_.sood_answers && probes_.sood_answers(ip));
    if (!answered) {
      ++entry;
      continue;
    }
    const renderer::Renderer& record = removed.renderer;
    // Back in rediscovery back-off: discovery brings it back fresh once that has run out.
    if (discovery_stability::is_in_backoff(record.id, clock_)) {
      entry = removed_.erase(entry);
      continue;
    }
    {
      auto guard = state_->lock();
      if (!guard) {
        ++entry;
        continue;
      }
      CORVANE_LOG_INFO(kTarget, "[Keepalive] {} @ {} back online — re-adding",
                       record.custom_name.value_or(record.name), ip);
      (*guard)->renderers.insert_or_assign(record.id, record);
    }
    entry = removed_.erase(entry);
    emit_list();
  }
}

void LegacyKeepalive::emit_list() const { upnp::emit_renderer_list(emitter_, state_); }

// ---- loops ---------------------------------------------------------------------------------

void run_upnp_keepalive(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services) {
  UpnpKeepalive keepalive(emitter, state, network_probes(state, services));
  for (;;) {
    std::this_thread::sleep_for(kUpnpInterval);
    keepalive.run_pass();
  }
}

void run_legacy_network(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services) {
  LegacyKeepalive keepalive(emitter, state, network_probes(state, services));
  for (;;) {
    std::this_thread::sleep_for(kLegacyInterval);
    keepalive.run_pass();
  }
}

void run(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services) {
  CORVANE_LOG_INFO(kTarget,
                   "[Keepalive] Started — UPnP location probes every {}s ({} failures to remove); RAAT/BluOS HTTP "
                   "every {}s; unicast rescue evict after {} dead probes",
                   kUpnpInterval.count(), kUpnpFailuresToRemove, kLegacyInterval.count(), kRescueEvictAfter);
  std::thread([emitter, state, services] {
    thread_name::set_current("keepalive-upnp");
    try {
      run_upnp_keepalive(emitter, state, services);
    } catch (...) {
      // The loop dies as a task would; the process and the other loop go on.
      panic_hook::report_task_panic(std::current_exception(), "keepalive-upnp");
    }
  }).detach();
  run_legacy_network(std::move(emitter), std::move(state), std::move(services));
}

void start(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services) {
  std::thread([emitter = std::move(emitter), state = std::move(state), services = std::move(services)]() mutable {
    thread_name::set_current("keepalive");
    try {
      run(std::move(emitter), std::move(state), std::move(services));
    } catch (...) {
      panic_hook::report_task_panic(std::current_exception(), "keepalive");
    }
  }).detach();
}

}  // namespace corvane::keepalive
