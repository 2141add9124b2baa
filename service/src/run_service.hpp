#pragma once
// The service's run: its shared objects, the stream proxy, the socket server and the other
// tasks, the wait for a shutdown cause, then the shutdown sequence.

#include <chrono>
#include <memory>

#include "local_library/sources/sources_watcher.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::service_run {

// How long the sources watcher lets a change of "library_sources.json" settle before it reads
// the file again.
inline constexpr std::chrono::milliseconds kSourcesSettleDelay{200};

// The list of library sources the service knows, kept in step with the file by the watcher
// returned, for as long as the caller holds it.
std::unique_ptr<sources::SourcesFileWatcher> start_service_sources();

// Returns after a served shutdown request.
void run_service(runtime::Runtime& runtime);

}  // namespace corvane::service_run
