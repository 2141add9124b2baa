#pragma once
// The "corvane-app" scheme: the files of the on-disk UI bundle, for the main window's page.
// The bundle directory and pin are those in force (ui_bundle/launch_resolution.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "ui_bundle/launch_resolution.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::app {

// The content type by the text after the last "." of the path, in any letter case.
std::string_view ui_bundle_content_type(std::string_view path);

// The page with the script that tells it it is served locally and from which commit, right
// after the first "<head>" (or in front of all); unchanged when the page already sets it.
std::string inject_ui_bundle_mode_script(std::string_view page, const ui_bundle_update::UiPin& pin);

// The whole answer to one request: 204 for OPTIONS; 503 "ui bundle missing" without a bundle;
// 400 "bad path" for a path holding ".."; the regular file beneath the bundle directory,
// reached without passing a symbolic link (an empty path or "/" is "index.html"), else
// index.html for a page route (no extension, or .html) outside assets/ and icons/;
// 404 "not found" for anything else. A request naming an origin other than the shell's exact
// ones is refused first with 403 "origin not allowed". Every answer says "no-cache" and allows
// only the shell origin that asked (the bundle's own when none did).
platform::shell::SchemeResponse serve_ui_bundle_request(const std::optional<std::filesystem::path>& bundle_dir,
                                                        const ui_bundle_update::UiPin& pin,
                                                        const platform::shell::SchemeRequest& request);

// The UI bundle fields of the boot and environment beacons: the mode, and the pin of the tree in
// force (the remembered directory's while it is in force and readable, else the shipped one's).
nlohmann::json ui_bundle_mode_beacon_fields(ui_bundle::LaunchResolution& resolution);

}  // namespace corvane::app
