#pragma once
// Where `pick_music_folders` gets its dialog: the desktop's folder picker, or the one its
// command context carries in its place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_invocation.hpp"
#include "common/result.hpp"

namespace corvane::app::commands {

// Gets the dialog's entries (paths or "file://" URIs; empty when cancelled) or why it could
// not answer. May run on any thread.
using FolderPickerDone = std::function<void(Result<std::vector<std::string>>)>;
using FolderPicker = std::function<void(const CommandContext& context, std::string title, FolderPickerDone done)>;

// A dialog entry as a local path: a "file://" URI of this machine (no host or "localhost")
// becomes its decoded path, another URI nothing, and a plain path stays as it is.
std::optional<std::string> picked_entry_path(std::string_view entry);

}  // namespace corvane::app::commands
