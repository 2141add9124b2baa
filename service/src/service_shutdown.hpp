#pragma once
// How the service learns that it is to stop: SIGINT, SIGTERM, or "prepare_shutdown" on its
// socket. The shutdown watch is the only link from the socket to the end of the run.

#include <functional>
#include <string_view>

#include "common/watch.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::service_shutdown {

enum class ShutdownCause { None, Sigint, Sigterm, Watch };

// Creates the watch and stores its sender; a second call gets a receiver of a channel nobody
// sends on. The run calls it once, before the socket server starts, so that no
// "prepare_shutdown" is lost.
watch::Receiver<ShutdownCause> init_shutdown_watch();

// "[ServiceShutdown] prepare reason={}", the library engine's release for a hand-off, then
// the watch. Never fails.
void request_service_shutdown(std::string_view reason);

// What releases the library engine before a hand-off; installed by the library host.
void set_engine_handoff_release(std::function<void()> release);

// Listens for SIGINT and SIGTERM on the runtime from now on. Called with the watch, before the
// socket answers: a service that says it runs must stop cleanly on a signal.
void listen_for_shutdown_signals(runtime::Runtime& runtime);

// Blocks until a cause arrives; logs the cause's line and returns it.
ShutdownCause wait_for_shutdown(watch::Receiver<ShutdownCause>& receiver);

}  // namespace corvane::service_shutdown
