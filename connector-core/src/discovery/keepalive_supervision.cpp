#include "discovery/keepalive_supervision.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/transport_kind.hpp"
#include "model/renderer_profile.hpp"
#include "state/app_state_lock.hpp"
#include "common/background_tasks.hpp"
#include "discovery/discovery_rules.hpp"
#include "registry/discovery_stability.hpp"
#include "discovery/keepalive.hpp"
#include "discovery/probe_requests.hpp"
#include "discovery/probe_workers.hpp"
#include "logging/logging.hpp"
#include "diagnostics/panic_hook.hpp"
#include "discovery/sood_query.hpp"
#include "registry/renderer_registry.hpp"
#include "registry/renderer_list.hpp"
#include "discovery/unicast_rescue.hpp"
#include "state/timing_overrides.hpp"

namespace corvane::keepalive {
namespace {

constexpr std::string_view kKeepaliveSupervisionTarget = "corvane_connector_core::keepalive";
constexpr std::string_view kUpnpFailureReason = "location probe and unicast rescue failed";
constexpr std::string_view kLegacyFailureReason = "connection timeout or refused on :80";

bool is_upnp_supervised(std::string_view transport_type) {
  const auto kind = corvane::renderer::named_transport_kind(transport_type);
  return kind == corvane::renderer::TransportKind::upnp || kind == corvane::renderer::TransportKind::openhome;
}

bool is_legacy_supervised(std::string_view transport_type) {
  return corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::raat) ||
         corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::bluesound);
}

// A poisoned state lock means another task failed while changing the registry: the loops
// neither read nor change a registry that may be half-updated, and try again next pass.
std::vector<renderer::Renderer> take_snapshot(app_state_lock::AppStateLock& state,
                                              bool (*supervised)(std::string_view)) {
  std::vector<renderer::Renderer> rows;
  auto guard = state.lock();
  if (!guard) {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive] state lock poisoned — pass skipped");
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

// The text a failed probe is recorded and classified with: what the probe said went wrong
// (refused, timed out, an HTTP status, ...), else the loop's fixed reason.
std::string_view failure_text(const ProbeAnswer& answer, std::string_view reason) {
  return answer.failure.empty() ? reason : std::string_view(answer.failure);
}

constexpr std::string_view kProbeThreadName = "keepalive-probe";

using DeviceProbe = std::function<ProbeAnswer()>;
using DeviceDecision = std::function<void(const ProbeAnswer&)>;

// One device as the schedule sees it: called when the device is due, `when_due` answers its
// probe, or nothing when the device is left alone this time. A device `at_once` is due as
// soon as it is listed and again as soon as each of its probes ends.
struct ScheduledDevice {
  std::string key;
  std::function<ProbeWorkers::Probe()> when_due;
  bool at_once = false;
};

// When due and not `left_alone()`, `probe` runs on a worker and `decide` on the loop thread.
ScheduledDevice schedule_device(std::string key, std::function<bool()> left_alone, DeviceProbe probe,
                                DeviceDecision decide, bool at_once = false) {
  return {std::move(key),
          [left_alone = std::move(left_alone), probe = std::move(probe),
           decide = std::move(decide)]() -> ProbeWorkers::Probe {
            if (left_alone()) return {};
            return [probe, decide] {
              auto answer = probe();
              return ProbeWorkers::Apply([decide, answer = std::move(answer)] { decide(answer); });
            };
          },
          at_once};
}

struct PlannedProbe {
  DeviceProbe probe;
  DeviceDecision decide;
};

// Runs the probes side by side, then the decisions on this thread in plan order.
void probe_then_decide(std::size_t parallel, const std::vector<PlannedProbe>& plan) {
  std::vector<std::optional<ProbeAnswer>> answers(plan.size());
  {
    ProbeWorkers workers(parallel, std::string(kProbeThreadName));
    for (std::size_t slot = 0; slot < plan.size(); ++slot) {
      workers.submit(std::to_string(slot), [&answers, &plan, slot] {
        auto answer = plan[slot].probe();
        return ProbeWorkers::Apply([&answers, slot, answer = std::move(answer)] { answers[slot] = answer; });
      });
    }
    workers.wait_until_idle();
    workers.apply_finished();
  }
  for (std::size_t slot = 0; slot < plan.size(); ++slot) {
    if (answers[slot]) plan[slot].decide(*answers[slot]);
  }
}

// When a device whose last probe failed is probed again, counted from the start of that probe;
// nothing for a device that answered.
using RecheckAfter = std::function<std::optional<std::chrono::milliseconds>(const std::string& key)>;

// Devices asked for out of turn: `take` answers their keys at every wake-up; `listen` is
// handed the way to wake the schedule when it starts, and an empty function when it ends.
struct OutOfTurn {
  std::function<std::vector<std::string>()> take;
  std::function<void(std::function<void()> wake)> listen;
};

// Probes each device one interval after its previous probe ended (the first one interval
// after it was first listed), or sooner as `recheck_after` says, or at once when asked out of
// turn or when it is a device at once, several devices at a time, and applies each answer on
// this thread as soon as it arrives. `list` is asked afresh at every wake-up.
void run_schedule(const std::stop_token& stop, const SupervisionTiming& timing,
                  const std::function<std::vector<ScheduledDevice>()>& list, const RecheckAfter& recheck_after = {},
                  const OutOfTurn& out_of_turn = {}) {
  using SteadyClock = std::chrono::steady_clock;
  ProbeWorkers workers(timing.parallel_probes, std::string(kProbeThreadName));
  struct Listening {
    const OutOfTurn& out_of_turn;
    ~Listening() {
      if (out_of_turn.listen) out_of_turn.listen({});
    }
  } listening{out_of_turn};
  if (out_of_turn.listen) out_of_turn.listen([&workers] { workers.wake(); });
  std::unordered_map<std::string, SteadyClock::time_point> due;
  std::unordered_map<std::string, SteadyClock::time_point> started;
  while (!stop.stop_requested()) {
    const auto finished = workers.apply_finished();
    for (const auto& key : finished) {
      const auto recheck = recheck_after ? recheck_after(key) : std::nullopt;
      const auto began = started.find(key);
      due[key] = recheck && began != started.end() ? began->second + *recheck : SteadyClock::now() + timing.interval;
      if (began != started.end()) started.erase(began);
    }
    std::unordered_set<std::string> asked;
    if (out_of_turn.take) {
      for (auto& key : out_of_turn.take()) asked.insert(std::move(key));
    }
    const auto now = SteadyClock::now();
    auto wake = now + timing.interval;
    std::unordered_set<std::string> listed;
    for (auto& device : list()) {
      listed.insert(device.key);
      if (workers.holds(device.key)) continue;
      auto [slot, first_seen] = due.try_emplace(device.key, now + timing.interval);
      const bool again_at_once =
          device.at_once && (first_seen || std::find(finished.begin(), finished.end(), device.key) != finished.end());
      if (asked.contains(device.key) || again_at_once) {
        slot->second = now;
        first_seen = false;
      }
      if (!first_seen && slot->second <= now) {
        if (auto probe = device.when_due()) {
          started[device.key] = now;
          workers.submit(device.key, std::move(probe));
          continue;
        }
        slot->second = now + timing.interval;
      }
      wake = std::min(wake, slot->second);
    }
    std::erase_if(due, [&](const auto& entry) { return !listed.contains(entry.first) && !workers.holds(entry.first); });
    workers.wait_for_finished(wake, stop);
  }
}

}  // namespace

SupervisionProbes network_probes(const SharedState& state, const upnp::RendererProbes& services,
                                 const upnp::UnicastSearchTiming& rescue_search, ActivePlayback playback) {
  upnp::DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = services;
  SupervisionProbes probes;
  probes.location_answers = [](const std::string& location) { return probe_upnp_location(location); };
  probes.location_answers_when_back = [](const std::string& location, std::chrono::milliseconds limit,
                                         const std::stop_token& stop) {
    return probe_upnp_location(location, limit, stop);
  };
  probes.unicast_rescue = [fetch, rescue_search](const std::string& ip, const std::string& id) {
    return upnp::unicast_rescue_probe_ip(ip, fetch, upnp::RescueOptions{rescue_search, id});
  };
  probes.http_answers = [](const std::string& ip) { return ping_http(ip); };
  probes.sood_answers = [](const std::string& ip) { return sood_confirm(ip, raat::build_sood_query()); };
  probes.active_playback = std::move(playback);
  return probes;
}

// ---- UPnP and OpenHome ---------------------------------------------------------------------

UpnpKeepalive::UpnpKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                             const time::Clock& clock, SupervisionTiming timing)
    : emitter_(std::move(emitter)),
      state_(std::move(state)),
      stability_(discovery_stability::stability_of(*state_)),
      rescue_tally_(rescue_tally_of(*state_)),
      requests_(probe_requests_of(*state_)),
      probes_(std::move(probes)),
      clock_(clock),
      timing_(timing) {}

std::uint8_t UpnpKeepalive::failure_count(std::string_view id) const {
  const auto found = failures_.find(std::string(id));
  return found == failures_.end() ? 0 : found->second;
}

bool UpnpKeepalive::holds_removed(std::string_view id) const { return removed_.contains(std::string(id)); }

void UpnpKeepalive::run_pass() {
  const auto rows = take_snapshot(*state_, is_upnp_supervised);
  std::vector<std::pair<std::string, renderer::Renderer>> kept;
  for (const auto& [id, removed] : removed_) {
    if (!stability_.is_in_backoff(id, clock_)) kept.emplace_back(id, removed.renderer);
  }
  std::vector<PlannedProbe> plan;
  for (const auto& row : rows) {
    if (is_left_alone(row)) continue;
    plan.push_back({[this, &row] { return probe(row); }, [this, &row](const ProbeAnswer& answer) { apply(row, answer); }});
  }
  for (const auto& entry : kept) {
    plan.push_back({[this, &entry] { return probe(entry.second); },
                    [this, &entry](const ProbeAnswer& answer) { apply_readd(entry.first, answer); }});
  }
  probe_then_decide(timing_.parallel_probes, plan);
}

void UpnpKeepalive::run(const std::stop_token& stop) {
  run_schedule(stop, timing_, [this, stop] {
    std::vector<ScheduledDevice> devices;
    for (const auto& row : take_snapshot(*state_, is_upnp_supervised)) {
      devices.push_back(schedule_device(
          row.id, [this, row] { return is_left_alone(row); }, [this, row] { return probe(row); },
          [this, row](const ProbeAnswer& answer) { apply(row, answer); }));
    }
    for (const auto& entry : removed_) {
      const std::string& id = entry.first;
      const auto left_alone = [this, id] { return stability_.is_in_backoff(id, clock_); };
      const auto readd = [this, id](const ProbeAnswer& answer) { apply_readd(id, answer); };
      if (hanging_.contains(id) && probes_.location_answers_when_back) {
        devices.push_back(schedule_device(
            "removed " + id, left_alone, [this, record = entry.second.renderer, stop] { return await_answer(record, stop); },
            readd, true));
        continue;
      }
      devices.push_back(schedule_device("removed " + id, left_alone,
                                        [this, record = entry.second.renderer] { return probe(record); }, readd));
    }
    return devices;
  }, [this](const std::string& key) -> std::optional<std::chrono::milliseconds> {
    // A failing renderer's further probes follow each other closely enough that the one that
    // removes it comes within one interval of its first failure. The active renderer that no
    // monitor watches (a paused one) is probed as closely: nothing else would notice it gone.
    if (failure_count(key) == 0 && !(is_active_renderer(key) && !is_watched_playback(key))) return std::nullopt;
    return timing_.interval / kUpnpFailuresToRemove;
  }, OutOfTurn{[this] { return requests_.take(); },
               [this](std::function<void()> wake) { requests_.listen(std::move(wake)); }});
}

bool UpnpKeepalive::is_left_alone(const renderer::Renderer& row) const {
  if (!stability_.is_in_backoff(row.id, clock_)) return false;
  CORVANE_LOG_DEBUG(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} — rediscovery backoff active", row.name, row.ip);
  return true;
}

ProbeAnswer UpnpKeepalive::probe(const renderer::Renderer& record) const {
  ProbeAnswer answer;
  const Status located = probes_.location_answers ? probes_.location_answers(record.location)
                                                  : Status(fail("location not probed"));
  if (located) {
    answer.alive = true;
    return answer;
  }
  answer.failure = located.error().message;
  if (!probes_.unicast_rescue) return answer;
  if (auto rescued = probes_.unicast_rescue(record.ip, record.id)) {
    answer.alive = true;
    answer.rescued = true;
    if (rescued->id == record.id) answer.fresh = std::move(*rescued);
  }
  return answer;
}

// A renderer that hangs is at its location, not elsewhere: nothing for the rescue to find.
ProbeAnswer UpnpKeepalive::await_answer(const renderer::Renderer& record, const std::stop_token& stop) const {
  ProbeAnswer answer;
  const Status located =
      probes_.location_answers_when_back(record.location, timing_.interval / kUpnpFailuresToRemove, stop);
  answer.alive = located.ok();
  if (!located) answer.failure = located.error().message;
  return answer;
}

bool UpnpKeepalive::is_active_renderer(std::string_view id) const {
  auto guard = state_->lock();
  if (!guard) return false;
  const auto& active = (*guard)->active_renderer_id;
  return active.has_value() && *active == id;
}

bool UpnpKeepalive::is_watched_playback(std::string_view id) const {
  const auto& watched = probes_.active_playback.is_watched;
  return watched && watched(id);
}

void UpnpKeepalive::apply(const renderer::Renderer& row, const ProbeAnswer& answer) {
  const std::string unseen = unseen_key_of(row);

  if (answer.alive) {
    if (answer.fresh && answer.fresh->location != row.location) adopt_fresh_description(row, *answer.fresh);
    failures_.erase(row.id);
    rescue_tally_.clear_unicast_rescue(row.id);
    stability_.clear_probe_success(row.id);
    stability_.clear_renderer_unseen(unseen);
    CORVANE_LOG_DEBUG(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} ✓", row.name, row.ip);
    return;
  }

  if (renderer::device_profile_of(row).has(device_profile::DeviceFlag::is_quentra)) {
    const auto [decision, dead_count] = rescue_tally_.apply_unicast_rescue_decision(row.id, row.name, row.ip, true);
    if (decision != kEvict) {
      stability_.mark_renderer_unseen(unseen, clock_);
      CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} — unicast rescue pending (holding in zone)", row.name,
                       row.ip);
      return;
    }
  }

  const std::string_view failure = failure_text(answer, kUpnpFailureReason);
  const std::string_view kind = discovery_stability::classify_probe_failure(failure);
  stability_.record_probe_failure(row.id, failure);
  std::uint8_t& count = failures_[row.id];
  if (count < 255) ++count;

  if (stability_.is_unstable(row.id)) {
    stability_.log_backoff_summary(row.id, row.name, row.ip, clock_);
  } else {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} — probe failed ({}/{}): {} ({})", row.name, row.ip, count,
                     kUpnpFailuresToRemove, kUpnpFailureReason, kind);
  }
  // The page hears at once that the renderer it plays on, or paused, is gone, not only when
  // the renderer leaves the list.
  bool active = is_active_renderer(row.id);
  if (active && probes_.active_playback.end_unanswered) {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} — active renderer unreachable: ending its playback",
                     row.name, row.ip);
    probes_.active_playback.end_unanswered(row.id);
    active = is_active_renderer(row.id);
  }
  if (count < kUpnpFailuresToRemove) return;

  // Only a monitor that still watches the playback may keep its renderer listed: it ends the
  // playback itself when the renderer stops answering. A paused or stopped playback has none.
  if (active && is_watched_playback(row.id)) {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive/{}] {} @ {} — {} failed probes but skipping removal (active playback)",
                     "UPnP", row.name, row.ip, count);
    count = kWithheldFailureCount;
    return;
  }
  if (!stability_.unseen_grace_elapsed(unseen, renderer::device_profile_of(row), clock_)) {
    stability_.mark_renderer_unseen(unseen, clock_);
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive/{}] {} @ {} — {} failed probes; holding in zone (quentra unseen grace {}s)",
                     "UPnP", row.name, row.ip, count, discovery_stability::kUnseenGrace.count());
    count = kWithheldFailureCount;
    return;
  }

  CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive/{}] {} @ {} — removing after {} failed probes ({})", "UPnP", row.name, row.ip,
                   count, kind);
  if (active && probes_.active_playback.end_unanswered) probes_.active_playback.end_unanswered(row.id);
  remove_from_registry(row.id);
  if (took_the_connection_and_never_answered(answer.failure)) hanging_.insert(row.id);
}

// The device answers at another location than the recorded one (it restarted on another
// port): the recorded endpoints are dead, the ones it just described are not.
void UpnpKeepalive::adopt_fresh_description(const renderer::Renderer& row, const renderer::Renderer& fresh) {
  bool adopted = false;
  {
    auto guard = state_->lock();
    if (!guard) return;
    auto& renderers = (*guard)->renderers;
    const auto found = renderers.find(row.id);
    if (found != renderers.end() && found->second.location != fresh.location) {
      adopted = discovery_logic::adopt_fresher_description(found->second, fresh);
    }
  }
  if (!adopted) return;
  CORVANE_LOG_INFO(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} now answers at {} — location and control URLs updated", row.name,
                   row.ip, fresh.location);
  emit_list();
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

void UpnpKeepalive::apply_readd(const std::string& id, const ProbeAnswer& answer) {
  const auto entry = removed_.find(id);
  if (entry == removed_.end()) return;
  if (!answer.alive) {
    if (took_the_connection_and_never_answered(answer.failure)) {
      hanging_.insert(id);
    } else {
      hanging_.erase(id);
    }
    return;
  }
  renderer::Renderer record = entry->second.renderer;
  if (answer.fresh && answer.fresh->location != record.location) {
    discovery_logic::adopt_fresher_description(record, *answer.fresh);
  }
  {
    auto guard = state_->lock();
    if (!guard) return;
    CORVANE_LOG_INFO(kKeepaliveSupervisionTarget, "[Keepalive/UPnP] {} @ {} back online — re-adding", record.name, record.ip);
    (*guard)->renderers.insert_or_assign(id, std::move(record));
  }
  removed_.erase(entry);
  hanging_.erase(id);
  emit_list();
}

void UpnpKeepalive::emit_list() const { upnp::emit_renderer_list(emitter_, state_); }

// ---- RAAT and BluOS ------------------------------------------------------------------------

LegacyKeepalive::LegacyKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                                 const time::Clock& clock, SupervisionTiming timing)
    : emitter_(std::move(emitter)),
      state_(std::move(state)),
      stability_(discovery_stability::stability_of(*state_)),
      rescue_tally_(rescue_tally_of(*state_)),
      probes_(std::move(probes)),
      clock_(clock),
      timing_(timing) {}

bool LegacyKeepalive::holds_removed_at(std::string_view ip) const { return removed_.contains(std::string(ip)); }

void LegacyKeepalive::run_pass() {
  const auto rows = take_snapshot(*state_, is_legacy_supervised);
  std::vector<std::string> kept;
  for (const auto& [ip, removed] : removed_) kept.push_back(ip);
  std::vector<PlannedProbe> plan;
  for (const auto& row : rows) {
    if (stability_.is_in_backoff(row.id, clock_)) continue;
    plan.push_back({[this, &row] { return probe(row.ip); }, [this, &row](const ProbeAnswer& answer) { apply(row, answer); }});
  }
  for (const auto& ip : kept) {
    plan.push_back({[this, &ip] { return probe(ip); }, [this, &ip](const ProbeAnswer& answer) { apply_readd(ip, answer); }});
  }
  probe_then_decide(timing_.parallel_probes, plan);
}

void LegacyKeepalive::run(const std::stop_token& stop) {
  run_schedule(stop, timing_, [this] {
    std::vector<ScheduledDevice> devices;
    for (const auto& row : take_snapshot(*state_, is_legacy_supervised)) {
      devices.push_back(schedule_device(
          row.id, [this, id = row.id] { return stability_.is_in_backoff(id, clock_); },
          [this, ip = row.ip] { return probe(ip); }, [this, row](const ProbeAnswer& answer) { apply(row, answer); }));
    }
    for (const auto& entry : removed_) {
      const std::string& ip = entry.first;
      devices.push_back(schedule_device(
          "removed " + ip, [] { return false; }, [this, ip] { return probe(ip); },
          [this, ip](const ProbeAnswer& answer) { apply_readd(ip, answer); }));
    }
    return devices;
  });
}

ProbeAnswer LegacyKeepalive::probe(const std::string& ip) const {
  ProbeAnswer answer;
  const Status pinged = probes_.http_answers ? probes_.http_answers(ip) : Status(fail("HTTP not probed"));
  if (pinged) {
    answer.alive = true;
    return answer;
  }
  answer.failure = pinged.error().message;
  if (probes_.sood_answers && probes_.sood_answers(ip)) {
    answer.alive = true;
    answer.rescued = true;
  }
  return answer;
}

void LegacyKeepalive::apply(const renderer::Renderer& row, const ProbeAnswer& answer) {
  const std::string unseen = unseen_key_of(row);

  if (answer.alive && !answer.rescued) {
    rescue_tally_.clear_unicast_rescue(row.id);
    stability_.clear_probe_success(row.id);
    stability_.clear_renderer_unseen(unseen);
    CORVANE_LOG_DEBUG(kKeepaliveSupervisionTarget, "[Keepalive] {} @ {} ✓", row.name, row.ip);
    return;
  }
  if (answer.alive) {
    log_keepalive_unicast_rescue(row.name, row.ip, false);
    rescue_tally_.clear_unicast_rescue(row.id);
    CORVANE_LOG_DEBUG(kKeepaliveSupervisionTarget, "[Keepalive] {} @ {} — SOOD unicast rescue OK (HTTP unreachable but device alive)",
                      row.name, row.ip);
    stability_.clear_probe_success(row.id);
    stability_.clear_renderer_unseen(unseen);
    return;
  }

  const std::string_view failure = failure_text(answer, kLegacyFailureReason);
  stability_.record_probe_failure(row.id, failure);
  const auto [decision, dead_count] = rescue_tally_.apply_unicast_rescue_decision(row.id, row.name, row.ip, true);
  if (decision != kEvict) {
    stability_.mark_renderer_unseen(unseen, clock_);
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive] {} @ {} — unicast SOOD rescue pending ({} consecutive dead, holding)",
                     row.name, row.ip, dead_count == 0 ? 1 : dead_count);
    return;
  }

  const std::string_view kind = discovery_stability::classify_probe_failure(failure);
  if (!stability_.unseen_grace_elapsed(unseen, renderer::device_profile_of(row), clock_)) {
    stability_.mark_renderer_unseen(unseen, clock_);
    if (stability_.is_unstable(row.id)) {
      stability_.log_backoff_summary(row.id, row.name, row.ip, clock_);
    } else {
      CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive] {} @ {} not responding — holding in zone (quentra unseen grace {}s, {})",
                       row.name, row.ip, discovery_stability::kUnseenGrace.count(), kind);
    }
    return;
  }

  if (stability_.is_unstable(row.id)) {
    stability_.log_backoff_summary(row.id, row.name, row.ip, clock_);
  } else {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive] {} @ {} not responding — removing from renderer list ({})", row.name,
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

void LegacyKeepalive::apply_readd(const std::string& ip, const ProbeAnswer& answer) {
  const auto entry = removed_.find(ip);
  if (entry == removed_.end() || !answer.alive) return;
  const renderer::Renderer& record = entry->second.renderer;
  // Back in rediscovery back-off: discovery brings it back fresh once that has run out.
  if (stability_.is_in_backoff(record.id, clock_)) {
    removed_.erase(entry);
    return;
  }
  {
    auto guard = state_->lock();
    if (!guard) return;
    CORVANE_LOG_INFO(kKeepaliveSupervisionTarget, "[Keepalive] {} @ {} back online — re-adding", record.custom_name.value_or(record.name),
                     ip);
    (*guard)->renderers.insert_or_assign(record.id, record);
  }
  removed_.erase(entry);
  emit_list();
}

void LegacyKeepalive::emit_list() const { upnp::emit_renderer_list(emitter_, state_); }

// ---- loops ---------------------------------------------------------------------------------

std::chrono::milliseconds upnp_interval() {
  return timing_overrides::timing_overrides().upnp_keepalive.value_or(kUpnpInterval);
}

void run_upnp_keepalive(const std::stop_token& stop, SharedEmitter emitter, SharedState state,
                        upnp::RendererProbes services, ActivePlayback playback) {
  upnp::UnicastSearchTiming rescue_search;
  if (const auto window = timing_overrides::timing_overrides().discovery_listen_window) {
    rescue_search.answer_window = *window;
  }
  UpnpKeepalive keepalive(emitter, state, network_probes(state, services, rescue_search, std::move(playback)),
                          time::system_clock(), SupervisionTiming{upnp_interval()});
  keepalive.run(stop);
}

void run_legacy_network(const std::stop_token& stop, SharedEmitter emitter, SharedState state,
                        upnp::RendererProbes services) {
  LegacyKeepalive keepalive(emitter, state, network_probes(state, services));
  keepalive.run(stop);
}

void start(runtime::BackgroundTasks& tasks, SharedEmitter emitter, SharedState state, upnp::RendererProbes services,
           ActivePlayback playback) {
  CORVANE_LOG_INFO(kKeepaliveSupervisionTarget,
                   "[Keepalive] Started — UPnP location probes every {}s ({} failures to remove); RAAT/BluOS HTTP "
                   "every {}s; unicast rescue evict after {} dead probes",
                   std::chrono::duration<double>(upnp_interval()).count(), kUpnpFailuresToRemove,
                   kLegacyInterval.count(), kRescueEvictAfter);
  const Status upnp_started =
      tasks.spawn("keepalive-upnp", [emitter, state, services, playback = std::move(playback)](std::stop_token stop) {
        try {
          run_upnp_keepalive(stop, emitter, state, services, playback);
        } catch (...) {
          // The loop dies as a task would; the process and the other loop go on.
          panic_hook::report_task_panic(std::current_exception(), "keepalive-upnp");
        }
      });
  if (!upnp_started) {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive] UPnP loop not started: {}", upnp_started.error().message);
  }
  const Status legacy_started = tasks.spawn(
      "keepalive", [emitter = std::move(emitter), state = std::move(state), services = std::move(services)](
                       std::stop_token stop) {
        try {
          run_legacy_network(stop, emitter, state, services);
        } catch (...) {
          panic_hook::report_task_panic(std::current_exception(), "keepalive");
        }
      });
  if (!legacy_started) {
    CORVANE_LOG_WARN(kKeepaliveSupervisionTarget, "[Keepalive] RAAT/BluOS loop not started: {}",
                     legacy_started.error().message);
  }
}

}  // namespace corvane::keepalive
