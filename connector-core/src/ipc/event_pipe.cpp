#include "ipc/event_pipe.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::diagnostic_log::event_pipe {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::diagnostic_log::event_pipe";

using Instant = std::chrono::steady_clock::time_point;

PoisonMutex<std::optional<Instant>>& pipe_last_activity() {
  static auto* record = new PoisonMutex<std::optional<Instant>>();
  return *record;
}

PoisonMutex<std::optional<Instant>>& pipe_last_heartbeat() {
  static auto* record = new PoisonMutex<std::optional<Instant>>();
  return *record;
}

PoisonMutex<std::vector<std::string>>& playback_buffer() {
  static auto* record = new PoisonMutex<std::vector<std::string>>();
  return *record;
}

struct Collaborators {
  std::mutex mutex;  // guards both members
  std::function<std::string()> machine_id;
  MonotonicNow now;
};

Collaborators& collaborators() {
  static auto* value = new Collaborators();
  return *value;
}

Instant now() {
  MonotonicNow clock;
  {
    std::lock_guard lock(collaborators().mutex);
    clock = collaborators().now;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

nlohmann::json machine_id() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(collaborators().mutex);
    source = collaborators().machine_id;
  }
  if (!source) return nullptr;
  return source();
}

std::uint64_t age_ms(Instant earlier, Instant later) {
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count());
}

}  // namespace

void record_pipe_activity(std::string_view source) {
  nlohmann::json heartbeat_age = nullptr;
  {
    auto heartbeat = pipe_last_heartbeat().lock();
    if (!heartbeat.was_poisoned() && heartbeat->has_value()) {
      heartbeat_age = age_ms(**heartbeat, now());
    }
  }

  auto last = pipe_last_activity().lock();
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
    auto buffer = playback_buffer().lock();
    if (!buffer.was_poisoned()) buffered.swap(*buffer);
  }
  try {
    nlohmann::json payload = nlohmann::json::object();
    payload["buffered_playback_events"] = buffered.size();
    payload["dead_threshold_ms"] = kDeadThreshold.count();
    payload["last_activity_age_ms"] =
        previous ? nlohmann::json(age_ms(*previous, at)) : nlohmann::json(nullptr);
    payload["last_heartbeat_age_ms"] = heartbeat_age;
    payload["machine_id"] = machine_id();
    payload["reason"] = reason;
    payload["session"] = static_cast<std::int64_t>(::getpid());
    payload["source"] = source;
    log("warn", "system", "event_pipe_reconnected", payload);
  } catch (...) {
    // A source label that is not valid text costs the event, never the command.
  }
  for (const std::string& line : buffered) write_raw_line(line);
}

void record_js_pipe_heartbeat() {
  {
    auto heartbeat = pipe_last_heartbeat().lock();
    if (!heartbeat.was_poisoned()) *heartbeat = now();
  }
  record_pipe_activity(kJsHeartbeatSource);
}

void log_from_js(std::string_view level, std::string_view category, std::string_view message,
                 const std::optional<nlohmann::json>& data) {
  record_js_pipe_heartbeat();
  const std::string full_category = "js:" + std::string(category);
  if (data) log(level, full_category, message, *data);
  else log(level, full_category, message);
}

void set_machine_id_source(std::function<std::string()> source) {
  std::lock_guard lock(collaborators().mutex);
  collaborators().machine_id = std::move(source);
}

void set_clock_for_testing(MonotonicNow clock) {
  std::lock_guard lock(collaborators().mutex);
  collaborators().now = std::move(clock);
}

void reset_for_testing() {
  *pipe_last_activity().lock() = std::nullopt;
  *pipe_last_heartbeat().lock() = std::nullopt;
  playback_buffer().lock()->clear();
}

void buffer_playback_line_for_testing(std::string line) {
  playback_buffer().lock()->push_back(std::move(line));
}

}  // namespace corvane::diagnostic_log::event_pipe
