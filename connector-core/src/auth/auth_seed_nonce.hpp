#pragma once
// The one-time nonce of the sign-in seed: the page asks for it before it signs in and hands it
// back with the new credentials, so only a sign-in flow this application opened can seed them.
// One nonce is pending at a time, for 600 seconds; its copy "auth.seed.pending" in the data
// directory lets it survive a restart of the application within that lifetime.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace corvane::auth {

inline constexpr std::chrono::seconds kAuthSeedNonceLifetime{600};
inline constexpr std::string_view kNoActiveSeedFlowError = "no active sign-in flow — call begin_auth_seed_nonce first";
inline constexpr std::string_view kInvalidSeedNonceError = "invalid auth seed nonce";
inline constexpr std::string_view kExpiredSeedNonceError = "auth seed nonce expired";

// The nonce pending in one program's memory, with its issue time. Its lock is held only to copy
// the value in or out; a poisoned lock is taken over, as the value is only ever replaced whole.
struct PendingSeedNonce {
  struct Pending {
    std::string nonce;
    time::SteadyTime issued_at;
  };
  PoisonMutex<std::optional<Pending>> pending;
};

// "auth.seed.pending" in the data directory (decided anew on every call).
std::filesystem::path auth_seed_pending_path();

// A new random nonce (a v4 UUID in lower-case text) replaces any pending one and is written to
// "auth.seed.pending" (a file error leaves it valid in memory).
std::string issue_auth_seed_nonce(PendingSeedNonce& pending, const time::Clock& clock = time::system_clock());

// Checks `nonce` against the pending one and leaves it pending.
Status peek_auth_seed_nonce(PendingSeedNonce& pending, std::string_view nonce, const time::Clock& clock = time::system_clock());

// Checks `nonce` and, when it passes, removes it and its file; a failed check leaves it pending.
Status consume_auth_seed_nonce(PendingSeedNonce& pending, std::string_view nonce, const time::Clock& clock = time::system_clock());

// Exact bytes, and at most 600 seconds since issue.
Status seed_nonce_matches(std::string_view pending, time::SteadyTime issued_at, std::string_view given,
                          time::SteadyTime now);

// With nothing pending in memory, installs the nonce of a readable "auth.seed.pending" that is
// at most 600 seconds old (so it expires when it would have before the restart) and deletes an
// older one. An unreadable file is left in place.
void restore_auth_seed_nonce_from_disk_if_needed(PendingSeedNonce& pending, const time::Clock& clock = time::system_clock());

// Forgets the pending nonce held in memory, as a restart of the application does; the file
// stays.
void forget_auth_seed_nonce_in_memory(PendingSeedNonce& pending);

}  // namespace corvane::auth
