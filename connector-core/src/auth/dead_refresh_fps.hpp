#pragma once
// Refresh tokens that must never be sent again: the in-process set, backed by the file both
// programs share and by the tombstone of a revoked family.

#include <string_view>

#include "auth/refused_fps_text.hpp"

namespace corvane::auth {

// In this process's set; else in "auth.refused_fps" (then also added to the set); else the
// tombstone's fingerprint (not added to the set).
bool is_refresh_fp_dead(std::string_view fp);

// Adds the fingerprint to this process's set and to "auth.refused_fps"; a new one is logged
// and counted as a burn by the authentication health.
void mark_refresh_fp_dead(std::string_view fp);

// A copy of this process's set, taken under its lock.
FingerprintSet dead_refresh_fps_snapshot();

// Empties this process's set: a new token family was admitted, or the user signed out.
void clear_dead_refresh_fps();

}  // namespace corvane::auth
