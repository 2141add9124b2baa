#pragma once
// The wake observer: when the system comes back from sleep, the catalogue's cached read
// connections are dropped, since the files under them may have changed or gone away.

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/shell.hpp"
#include "supervision/logind.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::system_wake {

// Calls `on_wake` for each wake from sleep (PrepareForSleep false), in the calling thread's
// default main context, for as long as the watch lives.
Result<std::unique_ptr<logind::SleepSignalWatch>> observe_wake(std::function<void()> on_wake);

// The wake lines and the catalogue's read reset.
void on_did_wake(local_core_adapter::LocalCoreHandle& core);

// Installs the observer for the life of `app`, in its managed state; must run on its main thread.
void install_observer_on_main_thread(const platform::shell::AppHandle& app);

}  // namespace corvane::system_wake
