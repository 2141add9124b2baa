#pragma once
// The UI bundle fields every boot and environment beacon carries, so that a report names the
// tree the page came from and whether it is the one the build packaged.

#include <string_view>

#include <nlohmann/json.hpp>

#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle {

// The identity of the bundle packaged with the application, as its build wrote it.
struct ShippedBundleIdentity {
  std::string_view git_sha;
  std::string_view entry_script;
  std::string_view tree_sha256;
  std::string_view pin_json;  // the packaged tree's PIN.json text
};

// "ui_bundle_mode", "ui_bundle_git_sha", "ui_bundle_hash", "ui_bundle_tree_sha256",
// "ui_bundle_source" ("shipped" when the pin is the packaged tree's by commit and tree hash, else
// "updated") and "ui_bundle_shipped_pin_ok" (the packaged PIN.json names the packaged commit,
// entry script and tree hash: a build that packaged one tree with another's pin shows here).
nlohmann::json bundle_beacon_fields(std::string_view mode, const ui_bundle_update::UiPin& pin,
                                    const ShippedBundleIdentity& shipped);

}  // namespace corvane::ui_bundle
