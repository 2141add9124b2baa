#pragma once
// The zone the user last played on, with the last volume set: one small JSON file in the
// per-device settings folder, the page-load script that seeds it into the web view's
// localStorage, and the commands that read and write it. Writes are atomic (a crash leaves
// the old record or the new one) and go through the program's one writer thread, so callers
// never block on the disk.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "transport/last_session_volume.hpp"

namespace corvane::last_playback_session {

inline constexpr std::string_view kFileName = "last_playback_session.json";

struct LastPlaybackSession {
  std::string zone_id;
  std::string zone_name;
  std::string zone_type;
  std::optional<std::uint8_t> volume;

  bool operator==(const LastPlaybackSession&) const = default;
};

// The record's file in the per-device settings folder `directory`.
std::filesystem::path file_path(const std::filesystem::path& directory);

// Pretty (two-space) or compact JSON, keys in order, "volume" only when present.
std::string to_text(const LastPlaybackSession& record, bool pretty);
std::optional<LastPlaybackSession> from_text(std::string_view text);

std::optional<LastPlaybackSession> load(const std::filesystem::path& directory);
std::optional<LastPlaybackSession> load_from(const std::filesystem::path& path);
// Error "empty zone_id" for a blank id; else the directory or write error.
Status save(const std::filesystem::path& directory, const LastPlaybackSession& record);
Status save_to(const std::filesystem::path& path, const LastPlaybackSession& record);

// The merge of a play or a zone choice into the stored record. A new zone with a blank name
// or type does not inherit the old zone's.
LastPlaybackSession merged(std::optional<LastPlaybackSession> stored, std::string_view zone_id,
                           std::string_view zone_name, std::string_view zone_type, std::optional<std::uint8_t> volume);

// One program's writer of the record: queued merges run in order on a thread it owns, and the
// command's merge takes the same lock, so two updates never interleave their read and write.
// The writes still queued are done before it goes. The record lives in `directory`, the
// per-device settings folder.
class SessionRecorder : public transport::LastSessionVolume {
 public:
  explicit SessionRecorder(std::filesystem::path directory);
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Queue the merge (or the volume) on the writer thread and return at once.
  void note(std::string_view zone_id, std::string_view zone_name, std::string_view zone_type,
            std::optional<std::uint8_t> volume);
  void note_volume(std::uint8_t volume) override;
  // Blocks until every queued write has been done (tests).
  void flush_pending_writes();

  // The web view's command: the merge, done before it answers; always success.
  void persist(std::string_view zone_id, std::string_view zone_name, const std::optional<std::string>& zone_type,
               std::optional<std::uint8_t> volume);

 private:
  void post(std::function<void()> work);
  void run(const std::stop_token& stop);
  void merge_and_save(const std::string& zone_id, const std::string& zone_name, const std::string& zone_type,
                      std::optional<std::uint8_t> volume);

  const std::filesystem::path directory_;
  // Serialises the read-merge-write of the command with the writer thread's.
  std::mutex merge_mutex_;
  std::mutex mutex_;  // guards queue_ and busy_
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  // Last: joined before the queue it drains goes.
  std::jthread writer_;
};

namespace seed {
// A JavaScript string literal for any text (a JSON string, U+2028 and U+2029 escaped too).
std::string js_literal(std::string_view text);
std::string localstorage_seed_js(const LastPlaybackSession& record);
}  // namespace seed

// Builds the seed for the record stored in `directory`, followed by the web state's seed, and hands both to
// `evaluate` (the page's script evaluation) at once; nothing when neither has anything to seed.
void inject_into_webview(const std::filesystem::path& directory,
                         const std::function<Status(std::string_view script)>& evaluate);

}  // namespace corvane::last_playback_session
