#pragma once
// Which program holds the sign-in's tokens: the background service named by "service.lock",
// or this process. Every test reads "service.lock" afresh; nothing is cached.

namespace corvane::daemon {
struct ServiceHandoffDepth;
}  // namespace corvane::daemon

namespace corvane::auth {

// This process is the one "service.lock" names (true only inside the service).
bool is_service_process();

// "service.lock" names a live process that is this user's service.
bool service_lock_holder_alive();

// The service owns the tokens: a hand-off to it is in progress, or the process "service.lock"
// names is alive and is this user's service. The refresh heartbeat is not consulted.
bool service_token_owner_active(const daemon::ServiceHandoffDepth& handoff);

}  // namespace corvane::auth
