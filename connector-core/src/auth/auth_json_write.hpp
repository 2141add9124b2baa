#pragma once
// Writing the persisted sign-in: the one writer of "auth.json", the write of a rotated refresh
// token, and the notice to the background service that the file changed.

#include <string>
#include <string_view>
#include <system_error>

#include "auth/auth_credentials.hpp"
#include "common/result.hpp"

namespace corvane::auth {

struct AuthProcessState;

// "{context}: {message} os_error={code}" for an error that carries an operating-system code,
// "{context}: {message}" for one that does not.
std::string io_err_os(std::string_view context, const std::error_code& error);
std::string io_err_os(std::string_view context, const Error& error);

// Refuses an implausible record, a rotation while the credentials-cleared marker is active
// (moving the old file aside) and a token whose fingerprint is dead; otherwise replaces
// "auth.json" atomically (owner-only, synced to disk, renamed into place) and tells the
// neighbours. `from_seed`: a fresh sign-in from the web view rather than a rotation.
// Takes no lock: a caller that must keep refreshes out holds the refresh lock around it.
Status write_auth_json_inner(AuthProcessState& auth, const AuthCredentials& credentials, bool from_seed);

// Writes the record with `new_refresh_token` as a rotation; nothing when the token is unchanged.
// A failed write aborts the refresh in flight.
Status persist_refresh_rotation(AuthProcessState& auth, const AuthCredentials& current,
                                std::string_view new_refresh_token);

// After a rotation was persisted: the service reloads at once when this is the service, or is
// told to reload when it owns the tokens.
void auth_json_heartbeat_rider(AuthProcessState& auth, const AuthCredentials& persisted);

}  // namespace corvane::auth
