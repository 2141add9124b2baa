#pragma once
// What makes a directory a servable UI bundle.

#include <filesystem>

namespace corvane::ui_bundle {

// A directory holding a well-formed PIN.json, a regular index.html and the regular entry
// script the pin names in `assets` (links are not followed).
bool bundle_is_valid(const std::filesystem::path& directory);

}  // namespace corvane::ui_bundle
