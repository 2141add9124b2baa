#pragma once
// The pin of one UI bundle tree (`PIN.json` at its top) and the rule that tells a tree's
// metadata files from its content.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::ui_bundle_update {

struct UiPin {
  std::string git_sha;
  std::string bundle_hash;
  std::string tree_sha256;
  std::optional<std::string> source;
  std::optional<std::string> pages_deployment_id;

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

// Pretty-printed (two spaces), the five keys in their fixed order, absent values as null.
std::string pin_json(const UiPin& pin);

// The well-formed pin in `directory`/PIN.json; nothing for any fault.
std::optional<UiPin> read_pin_file(const std::filesystem::path& directory);

// Whether a tree-relative path ("/" separators) names a metadata file, left out of the hash.
bool is_pin_metadata(std::string_view relative_path);

}  // namespace corvane::ui_bundle_update
