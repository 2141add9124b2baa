#pragma once
// "auth.refused_fps": the fingerprints of refresh tokens the backend refused, remembered across
// restarts and shared by both programs.

#include <filesystem>
#include <string_view>

#include "auth/refused_fps_text.hpp"

namespace corvane::auth {

// "auth.refused_fps" in the data directory.
std::filesystem::path refused_fps_path();

// The persisted set; missing or unreadable reads as empty.
FingerprintSet load_persisted_refused_fps();

// Adds the fingerprint to the file unless it is there already. Both programs update the file
// under an flock on "auth.refused_fps.lock", so no update loses another's entry. Never fails:
// file errors are ignored.
void persist_refused_fp(std::string_view fp);

// Deletes "auth.refused_fps" and the tombstone "auth.json.revoked", ignoring errors: a new
// token family was admitted.
void clear_persisted_refused_markers();

}  // namespace corvane::auth
