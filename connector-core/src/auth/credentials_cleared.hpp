#pragma once
// Sign-out: both programs forget the sign-in and must not take it up again from what is left
// on disk. The marker "auth.credentials_cleared" stays in the data directory until the next
// sign-in from the page; while it is there, neither a rotation nor a restored "auth.json" is
// accepted.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace corvane::auth {

struct AuthProcessState;

// "auth.credentials_cleared" in the data directory (decided anew on every call).
std::filesystem::path credentials_cleared_marker_path();

// Writes the marker, removes "auth.json" and the access-token copy, empties the dead
// fingerprints and declares the session expired. Holds the refresh lock throughout, so a
// refresh that already read the old sign-in cannot write it back afterwards. `caller`: "gui"
// or "daemon_ipc". Fails with "remove auth.json: {}" (the marker is already written), or with
// the refresh lock's error before anything changed.
Status clear_credentials_from_disk(AuthProcessState& auth, std::string_view caller);

// Whether anything named "auth.credentials_cleared" exists; an error other than "not found"
// counts as absent.
bool credentials_cleared_marker_active();

// Deletes the marker, ignoring errors: a sign-in from the page was persisted.
void clear_user_credentials_cleared_marker();

// Saves the access-token copy ("auth_token") for a token that reached this process outside a
// refresh (a token change, a service's answer), unless the user has signed out. It takes the
// refresh lock, so a sign-out that is removing the copy finishes first, and then writes nothing
// while the marker is there. Never call it with the refresh lock held. Answers whether it saved.
bool save_token_copy_unless_signed_out(std::string_view token);

}  // namespace corvane::auth
