#pragma once
// The background-service operations a catalogue reset needs, as the library's hooks: the
// process the lock file names, its graceful stop, its start through the service manager, the
// wait for its lock file, and the kill of a harness-run service.

#include <memory>

#include "local_library/library_hooks.hpp"
#include "platform/service_manager.hpp"

namespace corvane::library_service_hooks {

// Fills the service members of `hooks`, which stop and start the service through `services`;
// the others stay as they are.
void add_to(local_library::LibraryHooks& hooks, std::shared_ptr<platform::service_manager::ServiceManager> services);

}  // namespace corvane::library_service_hooks
