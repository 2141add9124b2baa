#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/runtime.hpp"
#include "common/thread_name.hpp"
#include "diagnostics/panic_hook.hpp"
#include "diagnostics/process_exit.hpp"
#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "service_control/build_info.hpp"
#include "service_control/daemon.hpp"
#include "state/app_support_dir.hpp"
#include "src/instance_start.hpp"
#include "src/library_host.hpp"
#include "src/run_service.hpp"

namespace {

constexpr std::string_view kTarget = "corvane_service";

bool asks_for_version(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (asks_for_version(argc, argv)) {
    std::fprintf(stderr, "corvane-service %s\n", CORVANE_VERSION);
    std::fprintf(stdout, "corvane-service %s\n", CORVANE_VERSION);
    return 0;
  }
  thread_name::set_current("main");
  service_start::raise_open_file_limit();
  logging::init_rotating_logger(logging::log_dir(), logging::kBaseName);
  panic_hook::install();
  if (Status secured = auth::secure_app_support_dir(); !secured) {
    CORVANE_LOG_WARN(kTarget, "[Service] data folder not private: {}", secured.error().message);
  }
  CORVANE_LOG_INFO(kTarget, "{}", build_info::service_startup_line());
  CORVANE_LOG_INFO(kTarget, "[Service] Background service pid={}", ::getpid());

  // Held until the process ends.
  const service_instance_lock::Acquired instance_lock = service_start::acquire_or_exit_service_instance();
  service_start::ensure_single_service_instance();
  if (Status written = daemon::write_lockfile(); !written) {
    CORVANE_LOG_ERROR(kTarget, "[Service] failed to write lockfile: {}", written.error().message);
  }

  {
    // One I/O thread: it only runs the socket server and timers (the proxy has its own threads,
    // the library its own, slow commands go to the blocking pool), and a single thread answers a
    // burst of socket clients without waking the others for every connection.
    runtime::Runtime runtime(runtime::Options{.worker_threads = 1, .blocking_threads = 4, .name = "corvane-svc"});
    service_run::run_service(runtime);
    daemon::remove_lockfile();
    service_library::remove_catalog_lock_files_on_clean_exit();
    CORVANE_LOG_INFO(kTarget, "[Service] shutdown complete");
    process_exit::log_exit_honest(process_exit::ExitReason::ServiceNormalShutdown, "run_service_returned");
    spdlog::shutdown();
    // The runtime's detached tasks end with the process; nothing waits for them.
    std::_Exit(0);
  }
}
