#pragma once
// "auth.refresh.pending": the fingerprint of the refresh token whose grant this data directory
// has sent and not yet seen through. The endpoint spends a token when it answers, so a process
// killed between that answer and the rewrite of "auth.json" restarts with a spent token; the
// marker tells that lost answer apart from a token somebody else spent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::auth {

// "auth.refresh.pending" in the data directory.
std::filesystem::path unanswered_grant_path();

// Written, synced, before the grant for the token of `fp` goes out. File errors are ignored:
// without the marker a lost answer reads as a revoked family, as it always did.
void note_grant_sent(std::string_view fp);

// The fingerprint of a grant sent and never seen through; none when there is none.
std::optional<std::string> unanswered_grant_fp();

// The grant's answer was dealt with: its rotation is on disk, or it was refused.
void clear_unanswered_grant();

}  // namespace corvane::auth
