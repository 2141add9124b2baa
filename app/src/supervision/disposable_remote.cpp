#include "supervision/disposable_remote.hpp"

#include <limits>
#include <mutex>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::disposable_remote {
namespace {

constexpr std::string_view kDisposableRemoteTarget = "corvane_connector::disposable_remote";

struct SessionStore {
  std::mutex mutex;
  std::optional<EngineSession> session;
  std::optional<std::chrono::steady_clock::time_point> anchor;
  std::uint64_t anchor_position_ms = 0;
  bool attached = false;
};

SessionStore& store() {
  static SessionStore instance;
  return instance;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::atomic<bool> ENGINE_REMOTE_INSTALLED{false};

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

void note_webview_detached(std::string_view reason) {
  {
    const std::lock_guard lock(store().mutex);
    store().attached = false;
  }
  emit_beacon("webview_remote_detached",
              {{"reason", std::string(reason)}, {"engine_keeps_playing", true}, {"os", "linux"}});
}

void note_webview_attached() {
  const std::lock_guard lock(store().mutex);
  store().attached = true;
}

void record_engine_session(EngineSession session, std::optional<std::chrono::steady_clock::time_point> anchor,
                           std::uint64_t anchor_position_ms) {
  const std::lock_guard lock(store().mutex);
  store().session = std::move(session);
  store().anchor = anchor;
  store().anchor_position_ms = anchor_position_ms;
}

void clear_engine_session() {
  const std::lock_guard lock(store().mutex);
  store().session.reset();
  store().anchor.reset();
  store().anchor_position_ms = 0;
}

std::optional<EngineSession> snapshot_engine_session(std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(store().mutex);
  if (!store().session) return std::nullopt;
  EngineSession copy = *store().session;
  if (copy.playing && store().anchor) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *store().anchor).count();
    std::uint64_t position = saturating_add(store().anchor_position_ms, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
    if (copy.duration_ms != 0 && copy.duration_ms < position) position = copy.duration_ms;
    copy.position_ms = position;
  }
  return copy;
}

std::optional<EngineSession> reattach_midplay() {
  note_webview_attached();
  std::optional<EngineSession> session = snapshot_engine_session();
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
