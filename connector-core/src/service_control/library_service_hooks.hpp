#pragma once
// The background-service operations a catalogue reset needs, as the library's hooks: the
// process the lock file names, its graceful stop, its start through the service manager, the
// wait for its lock file, and the kill of a harness-run service.

#include "local_library/library_hooks.hpp"

namespace corvane::library_service_hooks {

// Fills the service members of `hooks`; the others stay as they are.
void add_to(local_library::LibraryHooks& hooks);

}  // namespace corvane::library_service_hooks
