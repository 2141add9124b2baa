#include <cstdio>
#include <cstring>

#include "common/thread_name.hpp"
#include "logging/log_files.hpp"
#include "diagnostics/panic_hook.hpp"
#include "diagnostics/process_exit.hpp"

namespace {

constexpr std::string_view kTarget = "corvane_service";

// The service's own task set (token refresh, tunnel heartbeat, source watcher, socket server,
// diagnostics upload, library host) runs here until shutdown once it exists; until then the
// service has nothing to run and ends at once.
void run_service_tasks() {}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("corvane-service %s\n", CORVANE_VERSION);
    return 0;
  }
  corvane::thread_name::set_current("main");
  corvane::panic_hook::install();
  corvane::logging::init_rotating_logger(corvane::logging::log_dir(),
                                         corvane::logging::kBaseName);
  CORVANE_LOG_INFO(kTarget, "[Service] corvane-service {} starting", CORVANE_VERSION);
  run_service_tasks();
  corvane::process_exit::log_exit_honest(corvane::process_exit::ExitReason::ServiceNormalShutdown,
                                         "service tasks ended");
  return 0;
}
