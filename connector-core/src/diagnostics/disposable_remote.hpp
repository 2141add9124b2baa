#pragma once
// The web view is a disposable remote control: playback belongs to the native engine, and a
// page that went away (its window hidden, its web process dead) may come back mid-play. This
// module keeps the session a returning page rebuilds its view from and records each detach and
// re-attach as a beacon. The service, which has no web view at all, records its detach too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::disposable_remote {

inline constexpr std::string_view kReattachedEvent = "ui_reattached_midplay";

struct QueueItem {
  std::string id;
  std::string title;
};

struct EngineSession {
  std::string track_id;
  std::string title;
  std::string artist;
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;  // 0: not known
  std::vector<QueueItem> queue;
  std::string renderer_id;
  std::uint64_t generation = 0;
  bool playing = false;
};

// The page's form, keys in a fixed order.
nlohmann::ordered_json to_json(const EngineSession& session);

// "[DisposableRemote] event=<event>" to the log and as a "system" event of the diagnostic log.
void emit_beacon(std::string_view event, const nlohmann::json& data);

// The engine's session and whether a page is attached: one per program.
class EngineSessions {
 public:
  // The page went away; the engine keeps playing.
  void note_webview_detached(std::string_view reason);
  void note_webview_attached();

  // Stores the engine's session; a playing session's position runs on from
  // `anchor_position_ms` taken at `anchor`.
  void record(EngineSession session, std::optional<std::chrono::steady_clock::time_point> anchor,
              std::uint64_t anchor_position_ms);
  void clear();

  // The stored session with a playing session's position advanced to `now` (capped at a known
  // duration); nothing when none is stored.
  std::optional<EngineSession> snapshot(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  // Marks the page attached and answers the session for it, with the re-attach beacons.
  std::optional<EngineSession> reattach_midplay();

 private:
  mutable std::mutex mutex_;  // guards the members below
  std::optional<EngineSession> session_;
  std::optional<std::chrono::steady_clock::time_point> anchor_;
  std::uint64_t anchor_position_ms_ = 0;
  bool attached_ = false;
};

}  // namespace corvane::disposable_remote
