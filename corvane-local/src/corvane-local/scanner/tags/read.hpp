#pragma once
// Reading one audio file into a TrackTags record: the DSD reader for DSF/DSDIFF, the audio-tag
// reader for everything else with header readers for technical information, and the lenient
// WAV and ID3v2 readers when the audio-tag reader fails.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "lib/taglib/taglib.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::warn_session {
struct WarnSession;
}

namespace corvane::local::scanner::tags {

inline constexpr std::string_view kTarget = "corvane_local::scanner::tags";
inline constexpr std::chrono::seconds kTagDecodeTimeout{120};

// Never fills artwork: scanned files get their cover while the walk prepares them. The
// readers' tag warnings are recorded in `warnings` (the engine's scan session's).
Result<TrackTags> read_tags(const std::filesystem::path& path, warn_session::WarnSession& warnings);

// Overwrites the tag fields of `tags` from `tag`; a failure inside a field's read leaves that
// field (or the rest) as it was and is recorded as a tag warning in `warnings`. Never fails.
void populate_tags_from_primary_safe(TrackTags& tags, const taglib::Tag& tag,
                                     const std::filesystem::path& path,
                                     warn_session::WarnSession& warnings);

// The resolved path of a regular file, or the engine error that says why not.
Result<std::filesystem::path> prepare_path_for_tag_read(const std::filesystem::path& path);

bool is_dsd_path(const std::filesystem::path& path);
bool is_wav_path(const std::filesystem::path& path);
bool is_aiff_path(const std::filesystem::path& path);
bool uses_lean_property_scan(const std::filesystem::path& path);

// The text of a caught failure, "unknown panic payload" when it has none.
std::string panic_payload_to_string(const std::exception_ptr& payload);

// Filename-only metadata for a WAV file whose tags cannot be read at all.
TrackTags wav_tag_read_failure_fallback_tags(const std::filesystem::path& path);

Status mark_file_error_on_connection(sqlite::Database& db, std::int64_t file_id,
                                     std::string_view message);

// The one-message channel between a tag-reading thread and the job waiting for it.
class TagDecodeChannel {
 public:
  void send(Result<TrackTags> result);
  // The sender ended without sending.
  void close();
  // The result, or nothing on time-out; a closed channel yields the disconnected error.
  std::optional<Result<TrackTags>> receive_for(std::chrono::nanoseconds limit,
                                               const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<TrackTags>> result_;
  bool closed_ = false;
};

// Reads `path`, as prepare_path_for_tag_read resolved it, on the calling thread; a failure
// thrown inside the read becomes the tag-read error "tag read panicked: …" (with its warning).
Result<TrackTags> read_resolved_tags_caught(const std::filesystem::path& path,
                                            warn_session::WarnSession& warnings);

// Reads `path`, as prepare_path_for_tag_read resolved it, on a detached thread of its own; the
// thread sends into the returned channel and keeps `warnings` for as long as it reads.
// Fails with "failed to spawn thread" when no thread can be started.
Result<std::shared_ptr<TagDecodeChannel>> spawn_tag_read(
    const std::filesystem::path& path, std::shared_ptr<warn_session::WarnSession> warnings);

// What the reading thread sent, or the tag-read error "tag read worker disconnected" or
// "tag read timed out after 120s" (with its warning event).
Result<TrackTags> await_tag_decode_with_timeout(TagDecodeChannel& channel,
                                                const std::filesystem::path& path,
                                                std::chrono::nanoseconds limit = kTagDecodeTimeout);
// The time-out of a read of `path` that did not end within `limit`: its warning event is
// emitted and its tag-read error returned.
Error tag_read_timed_out(const std::filesystem::path& path, std::chrono::nanoseconds limit);

}  // namespace corvane::local::scanner::tags
