#pragma once
// The path rule the bridge command, the relay and the proxy's invoke route hold a command's
// file paths to before the transport table runs it: an absolute path without "..". The next
// track of set_next_uri may also be a library file, named by its path (or file:// URL) in "uri";
// then the path rule applies to it. A stream URL is the table's to admit, by the page's own rule,
// whichever road it came by.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::bridge_checks {

// Absolute, no "." or ".." segments, no NUL.
Status check_local_path(std::string_view path);
// The library file a set_next_uri names in its "uri", as a plain path; nothing for a stream
// URL or any other command.
std::optional<std::string> queued_library_file(std::string_view command, const nlohmann::json& args);
// The path rule for any "path", "filePath" or "file_path" text and for a queued library file.
Status check_bridge_paths(std::string_view command, const nlohmann::json& args);

}  // namespace corvane::bridge_checks
