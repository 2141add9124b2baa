#pragma once
// The desktop's folder picker, shown over the application's window.

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace corvane::platform::shell {

struct FolderPickerRequest {
  std::string title;
  bool multiple = true;
};

// The chosen folders as the dialog reports them ("file://" URIs); an empty list when the user
// cancels; an error when the dialog cannot be shown. GTK shows the desktop portal's picker where
// the desktop provides one, else its own dialog. `done` runs once, on the main thread.
using FolderPickerDone = std::function<void(Result<std::vector<std::string>>)>;
void pick_folders(const AppHandle& app, FolderPickerRequest request, FolderPickerDone done);

}  // namespace corvane::platform::shell
