#include "ipc/event_pipe.hpp"

#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/machine_id.hpp"

namespace corvane::diagnostic_log::event_pipe {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::diagnostic_log::event_pipe";

using Instant = std::chrono::steady_clock::time_point;

std::uint64_t age_ms(Instant earlier, Instant later) {
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count());
}

}  // namespace

EventPipeLiveness::EventPipeLiveness() : EventPipeLiveness({}, tunnel::get_machine_id) {}

EventPipeLiveness::EventPipeLiveness(MonotonicNow now, std::function<std::string()> machine_id)
    : now_(std::move(now)), machine_id_(std::move(machine_id)) {}

EventPipeLiveness::Instant EventPipeLiveness::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void EventPipeLiveness::record_pipe_activity(std::string_view source) {
  nlohmann::json heartbeat_age = nullptr;
  {
    auto heartbeat = last_heartbeat_.lock();
    if (!heartbeat.was_poisoned() && heartbeat->has_value()) {
      heartbeat_age = age_ms(**heartbeat, now());
    }
  }

  auto last = last_activity_.lock();
  if (last.was_poisoned()) return;
  const Instant at = now();
  const std::optional<Instant> previous = *last;
  const bool is_reconnect = !previous || at - *previous > kDeadThreshold;
  *last = at;
  if (!is_reconnect) return;

  const std::string_view reason = previous ? "silence_exceeded" : "initial";
  CORVANE_LOG_WARN(kTarget, "[DiagnosticLog] event_pipe_reconnected reason={} source={}", reason,
                   source);
  std::vector<std::string> buffered;
  {
    auto buffer = playback_buffer_.lock();
    if (!buffer.was_poisoned()) buffered.swap(*buffer);
  }
  try {
    nlohmann::json payload = nlohmann::json::object();
    payload["buffered_playback_events"] = buffered.size();
    payload["dead_threshold_ms"] = kDeadThreshold.count();
    payload["last_activity_age_ms"] =
        previous ? nlohmann::json(age_ms(*previous, at)) : nlohmann::json(nullptr);
    payload["last_heartbeat_age_ms"] = heartbeat_age;
    payload["machine_id"] = machine_id_ ? nlohmann::json(machine_id_()) : nlohmann::json(nullptr);
    payload["reason"] = reason;
    payload["session"] = static_cast<std::int64_t>(::getpid());
    payload["source"] = source;
    log("warn", "system", "event_pipe_reconnected", payload);
  } catch (...) {
    // A source label that is not valid text costs the event, never the command.
  }
  for (const std::string& line : buffered) write_raw_line(line);
}

void EventPipeLiveness::record_js_pipe_heartbeat() {
  {
    auto heartbeat = last_heartbeat_.lock();
    if (!heartbeat.was_poisoned()) *heartbeat = now();
  }
  record_pipe_activity(kJsHeartbeatSource);
}

void EventPipeLiveness::log_from_js(std::string_view level, std::string_view category, std::string_view message,
                                    const std::optional<nlohmann::json>& data) {
  record_js_pipe_heartbeat();
  write_js_entry(level, category, message, data);
}

void EventPipeLiveness::buffer_playback_line(std::string line) {
  auto buffer = playback_buffer_.lock();
  if (!buffer.was_poisoned()) buffer->push_back(std::move(line));
}

void write_js_entry(std::string_view level, std::string_view category, std::string_view message,
                    const std::optional<nlohmann::json>& data) {
  const std::string full_category = "js:" + std::string(category);
  if (data) log(level, full_category, message, *data);
  else log(level, full_category, message);
}

}  // namespace corvane::diagnostic_log::event_pipe
