#pragma once
// The "corvane-app" scheme: the files of the on-disk UI bundle, for the main window's page.
// The bundle directory is the one named by CORVANE_UI_BUNDLE_DIR when it holds an index.html.

#include <filesystem>
#include <optional>

#include "platform/shell.hpp"

namespace corvane::app {

// CORVANE_UI_BUNDLE_DIR trimmed of white space, when it is set, not empty and holds index.html.
std::optional<std::filesystem::path> ui_bundle_dir_from_environment();

// The whole answer to one request: 204 for OPTIONS; 503 "ui bundle missing" without a bundle;
// 400 "bad path" for a path holding ".."; the regular file beneath the bundle directory,
// reached without passing a symbolic link (an empty path or "/" is "index.html");
// 404 "not found" for anything else.
platform::shell::SchemeResponse serve_ui_bundle_request(
    const std::optional<std::filesystem::path>& bundle_dir,
    const platform::shell::SchemeRequest& request);

}  // namespace corvane::app
