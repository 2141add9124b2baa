#pragma once
// Liveness of the web view's command pipe, seen from the native side. Every dispatch counts
// as activity; the first activity of the process, and the first after more than 180 seconds
// of silence, is written to both logs as "event_pipe_reconnected" with the ages of the last
// activity and of the last web-view heartbeat.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace corvane::diagnostic_log::event_pipe {

inline constexpr std::chrono::milliseconds kDeadThreshold{180'000};
// The source recorded for every invocation that arrives over the shell's command bridge.
inline constexpr std::string_view kIpcInvokeSource = "ipc_invoke";
inline constexpr std::string_view kJsHeartbeatSource = "js_heartbeat";
inline constexpr std::string_view kIpcDispatchSource = "ipc_dispatch";

// Records one activity from `source`; writes the reconnect record when it ends a silence.
void record_pipe_activity(std::string_view source);

// Notes the web view's heartbeat, then records activity from "js_heartbeat".
void record_js_pipe_heartbeat();

// A diagnostic entry from the web view: counts as its heartbeat, then is written with the
// category "js:" + `category`.
void log_from_js(std::string_view level, std::string_view category, std::string_view message,
                 const std::optional<nlohmann::json>& data);

// Wraps the command handler: every invocation is recorded as activity before it is passed on
// unchanged; the handler's result is returned as it is.
template <typename Handler>
auto with_pipe_liveness(Handler handler) {
  return [handler = std::move(handler)](auto&&... invocation) mutable {
    record_pipe_activity(kIpcInvokeSource);
    return handler(std::forward<decltype(invocation)>(invocation)...);
  };
}

// ---- collaborators -----------------------------------------------------------------------

// Where "machine_id" of the reconnect record comes from; until one is set it is null.
void set_machine_id_source(std::function<std::string()> source);

// The monotonic clock behind the ages; tests replace it.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
void set_clock_for_testing(MonotonicNow now);
// Forgets every record (activity, heartbeat, buffer): the state of a fresh process.
void reset_for_testing();

// The playback-event buffer whose lines are written after a reconnect record.
void buffer_playback_line_for_testing(std::string line);

}  // namespace corvane::diagnostic_log::event_pipe
