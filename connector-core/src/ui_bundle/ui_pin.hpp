#pragma once
// The pin of one UI bundle tree (`PIN.json` at its top) and the rule that tells a tree's
// metadata files from its content.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"

namespace corvane::ui_bundle_update {

struct UiPin {
  std::string git_sha;
  std::string bundle_hash;
  std::string tree_sha256;
  std::optional<std::string> source;
  std::optional<std::string> pages_deployment_id;
  // When the release service published the bundle (RFC 3339), as its pin document or manifest
  // says; what orders two pins (see is_older_release).
  std::optional<std::string> released_at{};

  // 40 hex digits of commit id, an "index-*.js" entry name, 64 hex digits of tree hash.
  bool is_well_formed() const;
  // The pin of the bundle packaged with the application (defined by the application's build,
  // which packages that bundle).
  static UiPin shipped();
  bool operator==(const UiPin&) const = default;
};

// A pin document: unknown keys ignored; a required key missing, a key twice or a value of the
// wrong type fails. Well-formedness is the caller's check.
Result<UiPin> parse_pin(std::string_view text);

// Pretty-printed (two spaces), the five keys in their fixed order, absent values as null, then
// "released_at" when the pin carries one, so that the tree keeps the date it is ordered by.
std::string pin_json(const UiPin& pin);

// Whether `published` must be refused as a downgrade of the `held` pin. A pin carries no commit
// order (a commit id does not say which came first), so its release date is the only order:
// - a held pin without a readable "released_at" orders nothing, and any published pin may follow;
// - once the held pin is dated, a published pin must be dated after it, or at the same moment
//   with the same tree (two trees released at one moment: which one is newer, nothing says); an
//   undated or unreadably dated one cannot show it is not older and is refused too.
// The first-paint rollback is not a published pin: it removes the swapped tree, so the pin held
// afterwards is the shipped one's and the check starts over from it. A release service that
// withdraws a build publishes the earlier tree again under a new date.
bool is_older_release(const UiPin& published, const UiPin& held);

// How far a release date may lie after this computer's clock and still be taken: clocks drift
// by minutes, while a signed pin dated far ahead (by a release host's fault, or kept for a
// replay) would stay the newest until that day and refuse every real release after it.
inline constexpr std::chrono::hours kReleaseDateLeeway{1};

// Whether the pin carries a readable "released_at" later than `now` plus kReleaseDateLeeway.
bool is_dated_after(const UiPin& pin, time::SystemTime now);

// The well-formed pin in `directory`/PIN.json; nothing for any fault.
std::optional<UiPin> read_pin_file(const std::filesystem::path& directory);

// Whether a tree-relative path ("/" separators) names a metadata file, left out of the hash.
bool is_pin_metadata(std::string_view relative_path);

}  // namespace corvane::ui_bundle_update
