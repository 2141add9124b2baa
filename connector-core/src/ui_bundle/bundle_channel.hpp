#pragma once
// Moving verified UI bundles into service and out again: the swap of a whole tree, the
// hand-over of a verified staging tree, the start-up decisions of the boot channel, and the
// first-paint protocol that keeps a swapped tree only once it has painted.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {

// The points of a swap after which the disk holds a consistent tree; a crash between any two
// leaves the old or the new tree whole at the destination.
enum class SwapStep { SourceSynced, Exchanged, OldDiscarded };
using SwapObserver = std::function<void(SwapStep)>;

// Puts the source tree at `destination`. The source is flushed to disk first; an existing
// destination is exchanged with it in one rename (so there is never a moment without one) and
// the old tree, left at the source path, is then removed.
Status atomic_replace_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const SwapObserver& observer = {});

enum class UpdateOutcome { Updated, UpToDate, VerificationFailed, Failed };

// Verifies `staging` against the pin, writes its PIN.json and swaps it into live.next (when
// the running page is served from live) or live, then marks it as awaiting its first paint.
UpdateOutcome apply_verified_update(const std::filesystem::path& staging, const UiPin& pin,
                                    const std::filesystem::path& data_dir, bool live_in_use);

// The start-up decisions: repair a half-swapped live, roll back a tree that failed its first
// paint, promote a waiting live.next, and answer the live tree to serve when it is valid and
// still hashes to its pin.
std::optional<std::filesystem::path> apply_boot_channel_state(const std::filesystem::path& data_dir);

// Which tree the page that painted was served from.
enum class PaintedTree { Live, Other };

// A page has painted: a swapped tree awaiting its first paint is accepted, but only when the
// page was served from live. A paint of any other page proves nothing about that tree.
void note_boot_paint_ok(const std::filesystem::path& data_dir, PaintedTree painted);

// The swapped tree failed to paint: the next start (or rollback_swapped_bundle_now) rolls it back.
void mark_first_paint_failed(const std::filesystem::path& data_dir);

// Rolls back at once; true when no live tree is left.
bool rollback_swapped_bundle_now(const std::filesystem::path& data_dir);

// Whether a published pin is one whose tree was rolled back here: it is not fetched again.
bool is_rolled_back_pin(const std::filesystem::path& data_dir, const UiPin& pin);

// A pin from the release manifest's frontend record, when it names a tree hash and is well formed.
std::optional<UiPin> pin_from_release_frontend(std::string_view git_sha, std::string_view bundle_hash,
                                               const std::optional<std::string>& tree_sha256,
                                               std::string_view production_web_origin);

// One beacon of the updater: "[UiBundle] <event> <message>" to the text log and the
// diagnostic log; error beacons are also appended to the text log at once.
void emit(std::string_view event, bool is_error, std::string_view message, const nlohmann::json& data);

}  // namespace corvane::ui_bundle_update
