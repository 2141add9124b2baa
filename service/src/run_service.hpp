#pragma once
// The service's run: its shared objects, the stream proxy, the socket server and the other
// tasks, the wait for a shutdown cause, then the shutdown sequence.

namespace corvane::runtime {
class Runtime;
}

namespace corvane::service_run {

// Returns after a served shutdown request.
void run_service(runtime::Runtime& runtime);

}  // namespace corvane::service_run
