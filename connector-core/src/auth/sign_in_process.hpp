#pragma once
// Which program holds the sign-in's tokens: the background service named by "service.lock",
// or this process.

namespace corvane::auth {

// This process is the one "service.lock" names.
bool is_service_process();

// The service owns the tokens: a hand-off to it is in progress, or the process "service.lock"
// names is alive and is this user's service.
bool service_owns_tokens();

}  // namespace corvane::auth
