#include "diagnostics/disposable_remote.hpp"

#include <limits>
#include <mutex>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::disposable_remote {
namespace {

constexpr std::string_view kDisposableRemoteTarget = "corvane_connector::disposable_remote";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

nlohmann::ordered_json to_json(const EngineSession& session) {
  nlohmann::ordered_json queue = nlohmann::ordered_json::array();
  for (const QueueItem& item : session.queue) queue.push_back({{"id", item.id}, {"title", item.title}});
  return {{"track_id", session.track_id},       {"title", session.title},
          {"artist", session.artist},           {"position_ms", session.position_ms},
          {"duration_ms", session.duration_ms}, {"queue", std::move(queue)},
          {"renderer_id", session.renderer_id}, {"generation", session.generation},
          {"playing", session.playing}};
}

void emit_beacon(std::string_view event, const nlohmann::json& data) {
  nlohmann::json payload = data.is_object() ? data : nlohmann::json::object();
  payload["event"] = event;
  const std::string message = "[DisposableRemote] event=" + std::string(event);
  CORVANE_LOG_INFO(kDisposableRemoteTarget, "{} {}", message, data.dump());
  diagnostic_log::log("info", "system", message, payload);
}

void EngineSessions::note_webview_detached(std::string_view reason) {
  {
    const std::lock_guard lock(mutex_);
    attached_ = false;
  }
  emit_beacon("webview_remote_detached",
              {{"reason", std::string(reason)}, {"engine_keeps_playing", true}, {"os", "linux"}});
}

void EngineSessions::note_webview_attached() {
  const std::lock_guard lock(mutex_);
  attached_ = true;
}

void EngineSessions::record(EngineSession session, std::optional<std::chrono::steady_clock::time_point> anchor,
                            std::uint64_t anchor_position_ms) {
  const std::lock_guard lock(mutex_);
  session_ = std::move(session);
  anchor_ = anchor;
  anchor_position_ms_ = anchor_position_ms;
}

void EngineSessions::clear() {
  const std::lock_guard lock(mutex_);
  session_.reset();
  anchor_.reset();
  anchor_position_ms_ = 0;
}

std::optional<EngineSession> EngineSessions::snapshot(std::chrono::steady_clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  EngineSession copy = *session_;
  if (copy.playing && anchor_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *anchor_).count();
    std::uint64_t position = saturating_add(anchor_position_ms_, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
    if (copy.duration_ms != 0 && copy.duration_ms < position) position = copy.duration_ms;
    copy.position_ms = position;
  }
  return copy;
}

std::optional<EngineSession> EngineSessions::reattach_midplay() {
  note_webview_attached();
  std::optional<EngineSession> session = snapshot();
  if (!session) return std::nullopt;
  if (session->playing) {
    emit_beacon(kReattachedEvent, {{"track_id", session->track_id},
                                   {"title", session->title},
                                   {"position_ms", session->position_ms},
                                   {"renderer_id", session->renderer_id},
                                   {"generation", session->generation},
                                   {"queue_len", session->queue.size()},
                                   {"reset_transport", false}});
  }
  emit_beacon("webview_remote_resurrected", {{"playing", session->playing}, {"track_id", session->track_id}});
  return session;
}

}  // namespace corvane::disposable_remote
