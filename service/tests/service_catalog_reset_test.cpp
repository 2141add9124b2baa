// A catalogue reset while the background service owns the engine, with real processes: the
// application writes the wipe marker, stops the service politely, starts it again through the
// launcher, and the new service empties the catalogue at its engine start before the
// application sees an empty catalogue. In a test harness's own data directory the service is
// killed instead and started again from this build's service program.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/writes/catalog_reset.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "service_control/daemon.hpp"
#include "service_control/library_service_listener.hpp"
#include "service_control/service_agent.hpp"
#include "service_process.hpp"
#include "support/netns_sandbox.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceCatalogReset : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path("/tmp") / ("csr-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "d").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    services_ = platform::service_manager::make_supervised_launcher(service_agent::launcher_executable());
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svcreset", std::vector<std::string>{}, false);
    if (sandbox_->available()) inside_.emplace(*sandbox_);
    // The application's answer: the service named by its lock file, stopped politely and
    // started through the service manager.
    const auto service = std::make_shared<library_service_listener::ManagedService>(services_, handoff_, client_);
    core_ = std::make_shared<local_core_adapter::LocalCoreHandle>(
        local_library::LibraryAreas::Parts{.service_lock = service, .service_process = service});
    library_ = std::make_unique<local_library::LibraryRuntime>(core_);
  }
  void TearDown() override {
    service_agent::uninstall_daemon(*services_, *handoff_, *client_);
    // A service started by a harness restart runs on its own.
    if (const auto pid = daemon::running_service_pid()) {
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      daemon::wait_for_pid_exit(*pid, 5s);
    }
    local_core_adapter::reset_for_tests(*core_);
    library_.reset();
    inside_.reset();
    for (const char* name : {"CORVANE_SUPPORT_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) ::unsetenv(name);
    fs::remove_all(root_);
  }

  std::optional<std::uint32_t> wait_for_new_service(std::optional<std::uint32_t> old_pid) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto pid = daemon::running_service_pid();
      auto reply = ipc::exchange_line(daemon::socket_path(), "ping", 500ms);
      if (pid && pid != old_pid && reply && reply.value() == R"({"pong":true})") return pid;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // A catalogue with one album, laid by this process, which then lets go of it.
  void lay_catalogue_with_an_album() {
    ASSERT_TRUE(local_library::commands::ensure_library_read_initialized(*core_).ok());
    {
      auto db =
          sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec("INSERT INTO artists(id, name, sort_name) VALUES (1, 'A', 'A');"
                           "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
                           "VALUES (1, 'T', 'T', 1, 'x', 'x')")
                      .ok());
    }
    local_core_adapter::release_catalog_db_handles(*core_);
  }
  // Requests a full wipe and answers its "catalog-reset-complete" payload (nothing within 90 s).
  std::optional<nlohmann::json> full_wipe(std::string& request_id) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<nlohmann::json> complete;
    auto emit = [&](std::string_view event, const std::string& payload) {
      std::lock_guard lock(mutex);
      if (event == "catalog-reset-complete") complete = nlohmann::json::parse(payload);
      changed.notify_all();
    };
    auto resets = std::make_shared<local_library::catalog_reset::CatalogResetState>();
    auto started = local_library::catalog_reset::request_marker_catalog_reset(
        core_, resets, emit, local_library::catalog_wipe_marker::FullWipe{});
    EXPECT_TRUE(started.ok()) << started.error().message;
    if (!started) return std::nullopt;
    request_id = started->request_id;
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 90s, [&] { return complete.has_value(); });
    }
    // The completion thread still refers to this frame's emitter until it has ended.
    for (int i = 0; i < 1200 && resets->completions_ended.load() < resets->completions_started.load(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mutex);
    return complete;
  }
  void mark_as_harness_directory() {
    fs::create_directories(root_ / "d");
    std::ofstream(root_ / "d" / local_library::catalog_reset::kTestHarnessMarker);
  }
  // The service process a restart started: from this build's service program.
  static bool runs_the_built_service(std::uint32_t pid) {
    const auto executable = daemon::process_executable(pid);
    return executable && fs::equivalent(*executable, CORVANE_SERVICE_BINARY);
  }

  std::string service_log() {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "state", error)) {
      if (!entry.path().filename().string().ends_with(".log")) continue;
      std::ifstream in(entry.path());
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  fs::path root_;
  std::shared_ptr<platform::service_manager::ServiceManager> services_;
  std::shared_ptr<daemon::ServiceHandoffDepth> handoff_ = std::make_shared<daemon::ServiceHandoffDepth>();
  std::shared_ptr<ipc::ServiceClient> client_ = std::make_shared<ipc::ServiceClient>();
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
  // This test's engine handle; the runtime that holds it gives it the application's answer.
  std::shared_ptr<local_core_adapter::LocalCoreHandle> core_;
  std::unique_ptr<local_library::LibraryRuntime> library_;
  std::optional<testing::NetnsSandbox::Entered> inside_;
};

TEST_F(ServiceCatalogReset, the_restarted_service_empties_the_catalogue_it_was_holding) {
  ASSERT_NO_FATAL_FAILURE(lay_catalogue_with_an_album());
  ASSERT_TRUE(service_agent::install_daemon(*services_));
  const auto first = wait_for_new_service(std::nullopt);
  ASSERT_TRUE(first) << "the service did not start";

  std::string request_id;
  const auto complete = full_wipe(request_id);
  ASSERT_TRUE(complete) << "no completion within 90 s";
  ASSERT_EQ((*complete)["success"], true) << complete->dump();
  EXPECT_EQ((*complete)["requestId"], request_id);
  EXPECT_GE((*complete)["result"]["catalogVersion"], 1);

  // A new service runs and it, not this process, carried out the request.
  const auto second = wait_for_new_service(first);
  ASSERT_TRUE(second) << "no new service after the reset";
  EXPECT_NE(*second, *first);
  EXPECT_NE(service_log().find("[library] wipe_marker_executed scope=FullWipe request_id=" + request_id),
            std::string::npos)
      << service_log();
  EXPECT_FALSE(local_library::catalog_wipe_marker::wipe_marker_in_flight());
  auto stats = local_library::commands::catalog_stats_snapshot(*core_);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->albums_all, 0);
}

TEST_F(ServiceCatalogReset, in_a_harness_directory_the_service_is_killed_and_started_from_the_build) {
  ASSERT_NO_FATAL_FAILURE(lay_catalogue_with_an_album());
  mark_as_harness_directory();
  testing::ServiceProcess service(root_ / "d");
  // Reaped as soon as it ends, so that its pid is gone rather than a zombie of this process.
  auto ended = std::async(std::launch::async, [&service] { return service.wait_exit(120s); });
  struct KillWhileRunning {
    std::future<std::optional<int>>& ended;
    pid_t pid;
    ~KillWhileRunning() {
      if (ended.valid() && ended.wait_for(0s) != std::future_status::ready) ::kill(pid, SIGKILL);
    }
  } stop_on_failure{ended, service.pid()};
  const auto first = wait_for_new_service(std::nullopt);
  ASSERT_TRUE(first) << "the service did not start";
  ASSERT_EQ(*first, static_cast<std::uint32_t>(service.pid()));

  std::string request_id;
  const auto complete = full_wipe(request_id);
  ASSERT_TRUE(complete) << "no completion within 90 s";
  ASSERT_EQ((*complete)["success"], true) << complete->dump();

  const auto status = ended.get();
  ASSERT_TRUE(status) << "the old service still runs";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  const auto second = wait_for_new_service(first);
  ASSERT_TRUE(second) << "no new service after the reset";
  EXPECT_TRUE(runs_the_built_service(*second));
  EXPECT_NE(service_log().find("[library] wipe_marker_executed scope=FullWipe request_id=" + request_id),
            std::string::npos)
      << service_log();
  auto stats = local_library::commands::catalog_stats_snapshot(*core_);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->albums_all, 0);
}

TEST_F(ServiceCatalogReset, a_harness_restart_kills_nothing_but_the_service) {
  mark_as_harness_directory();
  // The lock file names a live process that is not the service (a reused pid).
  const pid_t parent = ::getpid();
  const pid_t bystander = ::fork();
  ASSERT_GE(bystander, 0);
  if (bystander == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::ofstream(daemon::lockfile_path()) << bystander << "\n";

  std::string request_id;
  const auto complete = full_wipe(request_id);
  ASSERT_TRUE(complete) << "no completion within 90 s";
  EXPECT_EQ((*complete)["success"], true) << complete->dump();
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was killed";
  const auto started = daemon::running_service_pid();
  ASSERT_TRUE(started) << "no service after the reset";
  EXPECT_TRUE(runs_the_built_service(*started));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

}  // namespace
}  // namespace corvane
