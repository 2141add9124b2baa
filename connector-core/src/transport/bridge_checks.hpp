#pragma once
// What the local transport bridge accepts before it hands a command to the dispatcher:
// the bridge is reachable by callers other than our own page, so a stream URL it is given
// must be public HTTPS, and a file path must be an absolute path without "..". The next track
// of set_next_uri may also be a library file, named by its path (or file:// URL) in "uri";
// then the path rule applies to it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::bridge_checks {

// https only; no loopback, private, link-local, unspecified or "localhost" host.
Status check_public_https_url(std::string_view url);
// Absolute, no "." or ".." segments, no NUL.
Status check_local_path(std::string_view path);
// The library file a set_next_uri names in its "uri", as a plain path; nothing for a stream
// URL or any other command.
std::optional<std::string> queued_library_file(std::string_view command, const nlohmann::json& args);
// The path rule for any "path", "filePath" or "file_path" text and for a queued library file.
Status check_bridge_paths(std::string_view command, const nlohmann::json& args);
// The checks for one command's arguments: "uri" of play_uri and set_next_uri (the path rule
// for a queued library file), and any "path", "filePath" or "file_path" text.
Status check_bridge_arguments(std::string_view command, const nlohmann::json& args);

}  // namespace corvane::bridge_checks
