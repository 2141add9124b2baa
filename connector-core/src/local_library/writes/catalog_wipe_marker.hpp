#pragma once
// A wipe of the catalogue is never done in place: the requester writes a marker file, and the
// next process to start the library engine claims it, deletes the catalogue (and what the scope
// names), records the request as done, and only then lets the engine open a fresh catalogue. A
// claim left by a process that died is taken over by the next one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::catalog_wipe_marker {

struct FullWipe {};
struct RemoveAll {};
struct RemoveSource {
  std::string source_id;
};
using WipeScope = std::variant<FullWipe, RemoveAll, RemoveSource>;

// "full_wipe", "remove_all" or "remove_source".
std::string_view scope_label(const WipeScope& scope);
// FullWipe, RemoveAll or RemoveSource{id}, for log lines.
std::string scope_debug(const WipeScope& scope);

struct WipePendingMarker {
  WipeScope scope;
  std::int64_t requested_at_unix_ms = 0;
  std::string request_id;
  std::optional<std::uint32_t> claimed_pid;
  std::optional<std::int64_t> claimed_at_unix_ms;
};

std::filesystem::path marker_path();
std::filesystem::path in_progress_path();
std::filesystem::path done_path();
std::int64_t now_unix_ms();

std::string encode_marker(const WipePendingMarker& marker);
// A repeated or missing required key, or an unknown scope, makes the text unreadable.
Result<WipePendingMarker> decode_marker(std::string_view text);
// Missing or unreadable: none.
std::optional<WipePendingMarker> read_marker_file(const std::filesystem::path& path);
Status write_marker_file(const std::filesystem::path& path, const WipePendingMarker& marker);

bool already_consumed(std::string_view request_id);
// The pending or the in-progress file exists.
bool wipe_marker_in_flight();
// A new pending request replacing any pending one. Removing one source is refused: the wipe
// deletes the whole catalogue and no request path asks for it.
Result<WipePendingMarker> write_wipe_pending_marker(const WipeScope& scope);

// Runs a pending or orphaned wipe before the catalogue opens. True when one was executed here.
// `caller_holds_engine_lock`: the engine's initialisation runs this while it holds the engine
// state, which is then not locked again.
Result<bool> execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core,
                                                 bool caller_holds_engine_lock);

// Steps of the execution a crash test stops at, in order.
enum class WipeStep { Claimed, DatabaseDeleted, ScopeDone, DoneWritten };
// Called with each step as the wipe reaches it, on the executing thread.
using WipeStepReached = std::function<void(WipeStep step)>;
// The same, telling `reached` each step.
Result<bool> execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core,
                                                 bool caller_holds_engine_lock, const WipeStepReached& reached);

}  // namespace corvane::local_library::catalog_wipe_marker
