#pragma once
// Refresh tokens that must never be sent again: the program's own set, backed by the file both
// programs share and by the tombstone of a revoked family.

#include <string_view>

#include "auth/refused_fps_text.hpp"
#include "common/poison_mutex.hpp"

namespace corvane::auth {

struct AuthHealthPublisher;

// The fingerprints this program found refused. Held only to look up or insert, never across a
// file read or write. A poisoned lock is taken over: the set only ever gains or loses whole
// entries.
struct DeadRefreshFps {
  PoisonMutex<FingerprintSet> set;
};

// In the program's set; else in "auth.refused_fps" (then also added to the set); else the
// tombstone's fingerprint (not added to the set).
bool is_refresh_fp_dead(DeadRefreshFps& dead, std::string_view fp);

// Adds the fingerprint to the program's set and to "auth.refused_fps"; a new one is logged
// and counted as a burn by the authentication health.
void mark_refresh_fp_dead(DeadRefreshFps& dead, AuthHealthPublisher& health, std::string_view fp);

// A copy of the program's set, taken under its lock.
FingerprintSet dead_refresh_fps_snapshot(DeadRefreshFps& dead);

// Empties the program's set: a new token family was admitted, or the user signed out.
void clear_dead_refresh_fps(DeadRefreshFps& dead);

}  // namespace corvane::auth
