#include "advance/plain_advance_confirm.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "transport/plain_advance_watches.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "playback/play_attempts.hpp"
#include "diagnostics/build_info.hpp"
#include "state/app_state_lock.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::plain_advance_confirm {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::plain_advance_confirm";

bool watch_still_valid(const ConfirmTask& task) {
  if (transport_events::user_transport_stop_active(task.areas, task.renderer_id)) return false;
  return task.areas.plain_advance_watches().is_current_watch(task.renderer_id, task.generation);
}

void emit_beacon(std::string_view name, std::string_view renderer_id, nlohmann::json data) {
  data["ctx"] = build_info::fleet_beacon_context();
  CORVANE_LOG_WARN(kTarget, "[PlainAdvanceConfirm] {} renderer={} payload={}", name, renderer_id, data.dump());
  diagnostic_log::log("warn", "transport", name, data);
}

void emit_confirm_ok(std::string_view renderer_id, std::string_view state, std::uint64_t rel_time_ms,
                     std::uint64_t check_ms) {
  emit_beacon("advance_confirm_ok", renderer_id,
              {{"renderer_id", renderer_id}, {"transport_state", state}, {"rel_time_ms", rel_time_ms},
               {"check_ms", check_ms}});
}

void emit_retry(std::string_view name, std::string_view renderer_id, std::string_view state, std::uint32_t attempt,
                std::uint64_t check_ms) {
  emit_beacon(name, renderer_id,
              {{"renderer_id", renderer_id}, {"transport_state", state}, {"attempt", attempt}, {"check_ms", check_ms}});
}

void emit_exhausted(std::string_view renderer_id, std::string_view state, std::uint32_t retries) {
  emit_beacon("advance_retry_exhausted", renderer_id,
              {{"renderer_id", renderer_id}, {"transport_state", state}, {"retries", retries}});
}

void apply_confirm_retry(const ConfirmTask& task, const ConfirmTools& tools, std::string_view state,
                         std::uint64_t check_ms, std::uint32_t attempt, RetryKind kind) {
  if (kind == RetryKind::Replay) {
    emit_retry("advance_retry_play", task.renderer_id, state, attempt, check_ms);
    (void)soap::PlaySequence(tools.wire.sequence_services()).upnp_play_with_retry(task.control_url);
    return;
  }
  emit_retry("advance_retry_relatch", task.renderer_id, state, attempt, check_ms);
  if (tools.relatch) {
    (void)tools.relatch(task.state, task.renderer_id, task.track);
  } else {
    playback_strategy::PlayRun run;
    run.wire = tools.wire;
    run.field_reports = tools.field_reports;
    (void)playback_strategy::attempt_play_with_retry(task.state, task.renderer_id, task.track, run);
  }
}

std::string_view retry_reason_line(std::string_view reason) { return reason; }

}  // namespace

Result<TransportSample> sample_transport(const play_wire::PlayWire& wire, const std::string& control_url) {
  auto state = wire.transport_state(control_url);
  if (!state) return std::move(state).error();
  TransportSample sample{*state, 0, 0};
  if (auto position = wire.position_info(control_url)) {
    sample.rel_time_ms = position->rel_time_ms;
    sample.duration_ms = position->duration_ms;
  }
  return sample;
}

ConfirmEnd run_plain_advance_confirm(const ConfirmTask& task, const ConfirmTools& tools) {
  if (task.control_url.empty()) return ConfirmEnd::Ended;
  const auto& wire = tools.wire;
  const auto started = wire.now();
  std::optional<std::uint64_t> baseline;
  std::uint32_t retries = 0;
  const std::array<std::uint64_t, 2> checks = {transport_events::boundary_window_ms(kFirstCheckMs),
                                                transport_events::boundary_window_ms(kSecondCheckMs)};
  for (std::size_t index = 0; index < checks.size(); ++index) {
    const std::uint64_t check_ms = checks[index];
    const std::uint64_t elapsed = wire.elapsed_ms_since(started);
    if (elapsed < check_ms) wire.pause(std::chrono::milliseconds(check_ms - elapsed));
    if (!watch_still_valid(task)) {
      CORVANE_LOG_INFO(kTarget, "[PlainAdvanceConfirm] cancelled renderer={} before check {}ms", task.renderer_id,
                       check_ms);
      return ConfirmEnd::Cancelled;
    }
    auto sample = sample_transport(wire, task.control_url);
    if (!sample) {
      CORVANE_LOG_WARN(kTarget, "[PlainAdvanceConfirm] transport sample failed renderer={} check_ms={}",
                       task.renderer_id, check_ms);
      continue;
    }
    bool advanced = false;
    if (!baseline) {
      baseline = sample->rel_time_ms;
    } else {
      advanced = sample->rel_time_ms > *baseline;
    }
    const std::string& state = sample->state;
    std::optional<std::string_view> retry_reason;
    if (state == "PLAYING" && sample->duration_ms != 0 && sample->rel_time_ms + 500 >= sample->duration_ms &&
        !advanced) {
      CORVANE_LOG_INFO(kTarget, "[PlainAdvanceConfirm] suppressed renderer={} check_ms={} health={}", task.renderer_id,
                       check_ms, "SuppressedAdvanceGuard");
      return ConfirmEnd::Suppressed;
    }
    if (state == "PLAYING" && !advanced && sample->rel_time_ms >= 2000) {
      retry_reason = "position_dead";
    } else if (state == "PLAYING" || state == "PAUSED_PLAYBACK") {
      emit_confirm_ok(task.renderer_id, state, sample->rel_time_ms, check_ms);
      return ConfirmEnd::Confirmed;
    } else if (state == "STOPPED") {
      retry_reason = "stopped";
    } else if (state == "TRANSITIONING") {
      if (index == 0) {
        CORVANE_LOG_INFO(kTarget, "[PlainAdvanceConfirm] deferring retry renderer={} TRANSITIONING at {}ms",
                         task.renderer_id, check_ms);
        continue;
      }
      if (retries >= kMaxRetries) {
        emit_exhausted(task.renderer_id, state, retries);
        return ConfirmEnd::Exhausted;
      }
      CORVANE_LOG_INFO(kTarget,
                       "[PlainAdvanceConfirm] TRANSITIONING budget exhausted renderer={} at {}ms \u2014 advancing retry "
                       "path",
                       task.renderer_id, check_ms);
      ++retries;
      if (watch_still_valid(task)) {
        apply_confirm_retry(task, tools, state, check_ms, retries, RetryKind::Relatch);
      }
      continue;
    } else {
      retry_reason = "not_playing";
    }
    CORVANE_LOG_DEBUG(kTarget, "[PlainAdvanceConfirm] needs retry renderer={} reason={}", task.renderer_id,
                      retry_reason_line(*retry_reason));
    if (retries >= kMaxRetries) {
      emit_exhausted(task.renderer_id, state, retries);
      return ConfirmEnd::Exhausted;
    }
    const RetryKind kind = index == 0 ? RetryKind::Replay : RetryKind::Relatch;
    if (!watch_still_valid(task)) return ConfirmEnd::Cancelled;
    ++retries;
    apply_confirm_retry(task, tools, state, check_ms, retries, kind);
  }
  if (!watch_still_valid(task)) return ConfirmEnd::Cancelled;
  auto last = sample_transport(wire, task.control_url);
  if (!last) {
    emit_exhausted(task.renderer_id, "unknown", retries);
    return ConfirmEnd::Exhausted;
  }
  if (last->state == "PAUSED_PLAYBACK") {
    emit_confirm_ok(task.renderer_id, last->state, last->rel_time_ms, checks[1]);
    return ConfirmEnd::Confirmed;
  }
  if (last->state == "PLAYING") {
    const bool above_baseline = baseline && last->rel_time_ms > *baseline;
    const bool at_end = last->duration_ms != 0 && last->rel_time_ms + 500 >= last->duration_ms;
    const bool dead = baseline && !above_baseline && last->rel_time_ms >= 2000;
    if ((at_end && (!baseline || !above_baseline)) || dead) {
      emit_exhausted(task.renderer_id, last->state, retries);
      return ConfirmEnd::Exhausted;
    }
    emit_confirm_ok(task.renderer_id, last->state, last->rel_time_ms, checks[1]);
    return ConfirmEnd::Confirmed;
  }
  emit_exhausted(task.renderer_id, last->state, retries);
  return ConfirmEnd::Exhausted;
}

std::uint64_t spawn_plain_advance_confirm(transport::TransportAreas& areas, const SharedState& state,
                                          std::string_view renderer_id,
                                          std::string control_url, playback_strategy::TrackParams track,
                                          ConfirmTools tools) {
  const std::uint64_t generation = areas.plain_advance_watches().begin_watch(renderer_id);
  ConfirmTask task{areas, std::string(renderer_id), std::move(control_url), std::move(track), state, generation};
  // The task holds the state, which holds `areas`.
  areas.task_runtime().spawn_blocking("plain-advance-confirm", [task = std::move(task), tools = std::move(tools)] {
    (void)run_plain_advance_confirm(task, tools);
  });
  return generation;
}

}  // namespace corvane::plain_advance_confirm
