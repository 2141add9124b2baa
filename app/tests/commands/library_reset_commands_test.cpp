// A catalogue wipe from the page, through the command table: it raises the reset priority, waits
// for the background writer that holds the catalogue, asks for the marker reset and lowers the
// priority again.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "routed_command.hpp"
#include "common/runtime.hpp"
#include "corvane-local/io.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "logging/diagnostic_log.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/library_engine_reset.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using routed_command::Answer;
using routed_command::Pending;
namespace priority = local_library::catalog_reset_priority;

// The diagnostic events the process writes from the moment this is made.
class DiagnosticTail {
 public:
  DiagnosticTail() {
    std::error_code error;
    const auto size = fs::file_size(path_, error);
    from_ = error ? 0 : size;
  }
  std::vector<json> named(std::string_view message) const {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(from_));
    std::vector<json> found;
    for (std::string line; std::getline(in, line);) {
      const json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("msg", "") == message) found.push_back(event);
    }
    return found;
  }

 private:
  fs::path path_ = diagnostic_log::process_log().path();
  std::uintmax_t from_ = 0;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class LibraryResetCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-reset-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    test_support::reset_library_engine_state(core());
    core().scan_timings.watch_period = 20ms;
    runtime::Options options;
    options.worker_threads = 1;
    options.blocking_threads = 3;
    options.name = "reset-cmd-test";
    runtime_ = std::make_shared<runtime::Runtime>(options);
    state_ = state::new_state(registry::registry_without_listeners(), playback::playback_without_parts(),
                              transport::transport_without_parts());
    ASSERT_TRUE(local_library::commands::ensure_library_read_initialized(core()).ok());
  }
  void TearDown() override {
    // The reset's completion restarts the engine; it ends before the catalogue's folder goes.
    const auto& resets = *library_->catalog_reset;
    EXPECT_TRUE(wait_until([&] { return resets.completions_ended.load() == resets.completions_started.load(); }, 40s));
    priority::clear_catalog_reset_priority(core());
    runtime_->shutdown(2000ms);
    test_support::reset_library_engine_state(core());
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  local_core_adapter::LocalCoreHandle& core() { return *library_->core; }
  Pending start(const std::string& name, const json& args) {
    CommandContext context;
    context.state = state_;
    context.runtime = runtime_;
    context.library = library_;
    return routed_command::start(name, args, context);
  }
  void expect_reset_started(const Answer& answer) {
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], "restarting_library");
    EXPECT_EQ(answer.value["scope"], "full_wipe");
  }

  fs::path root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  std::shared_ptr<local_library::LibraryRuntime> library_ = test_support::library_with_own_engine();
};

TEST_F(LibraryResetCommandsTest, a_wipe_waits_for_the_background_writer_holding_the_catalogue) {
  const DiagnosticTail tail;
  std::atomic<bool> release{false};
  std::thread writer([&] {
    (void)local_library::bounded_writer::run_catalog_write_status(core(), "enrichment_album", [&](sqlite::Database&) {
      while (!release.load()) std::this_thread::sleep_for(5ms);
      return Status{};
    });
  });
  ASSERT_TRUE(wait_until([&] { return local_library::bounded_writer::foreign_queue_depth(core().write_queue) == 1; }));

  const Pending wipe = start("local_library_wipe_all", json::object());
  // The drain reports its wait every 2 s: the wipe is still behind the writer then.
  const bool drain_waited = wait_until([&] { return !tail.named("catalog_reset_drain_waiting").empty(); });
  const bool answered_while_held = wipe.answered();
  const bool marker_while_held = local_library::catalog_wipe_marker::wipe_marker_in_flight();
  const bool latched_while_held = priority::catalog_reset_latched(core());
  release.store(true);
  writer.join();
  EXPECT_TRUE(drain_waited);
  EXPECT_FALSE(answered_while_held);
  EXPECT_FALSE(marker_while_held);
  EXPECT_TRUE(latched_while_held) << "background writers park while the wipe waits";

  ASSERT_NO_FATAL_FAILURE(expect_reset_started(wipe.wait()));
  EXPECT_FALSE(priority::catalog_reset_latched(core()));
  EXPECT_FALSE(local::io::catalog_reset_priority(*core().scan_session));
  const auto changes = tail.named("catalog_reset_priority");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["data"], json({{"active", true}, {"latched", true}}));
  EXPECT_EQ(changes[1]["data"], json({{"active", false}, {"latched", false}}));
  const auto drained = tail.named("catalog_reset_drain_complete");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_GE(drained[0]["data"]["waited_ms"].get<std::int64_t>(), 2000);
}

}  // namespace
}  // namespace corvane::app
