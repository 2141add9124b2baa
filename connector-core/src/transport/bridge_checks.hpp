#pragma once
// What the local transport bridge accepts before it hands a command to the dispatcher:
// the bridge is reachable by callers other than our own page, so a stream URL it is given
// must be public HTTPS, and a file path must be an absolute path without "..".

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::bridge_checks {

// https only; no loopback, private, link-local, unspecified or "localhost" host.
Status check_public_https_url(std::string_view url);
// Absolute, no "." or ".." segments, no NUL.
Status check_local_path(std::string_view path);
// The checks for one command's arguments: "uri" of play_uri and set_next_uri, and any
// "path", "filePath" or "file_path" text.
Status check_bridge_arguments(std::string_view command, const nlohmann::json& args);

}  // namespace corvane::bridge_checks
