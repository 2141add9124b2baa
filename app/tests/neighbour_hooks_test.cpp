// The application's exit path against the library's own tasks: the exit hook asks each task of
// the library's engine handle to stop and joins it, so that none runs on as the process goes.

#include "neighbour_hooks.hpp"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

#include <gtest/gtest.h>

#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/library_runtime.hpp"
#include "platform/shell.hpp"
#include "support/library_engine_reset.hpp"

namespace corvane::app::hooks {
namespace {

TEST(LibraryWorkersOnExit, the_exit_hook_stops_and_joins_the_tasks_of_the_librarys_handle) {
  char pattern[] = "/tmp/corvane-library-exit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  {
    auto built = platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build();
    ASSERT_TRUE(built) << built.error().message;
    auto library = test_support::library_with_own_engine();
    ASSERT_TRUE(built->handle().manage(library));
    std::promise<void> waiting;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(library->core->tasks.spawn("exit-waits", [&](std::stop_token stop) {
      waiting.set_value();
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait(lock, stop, [] { return false; });
      ended = true;
    }));
    waiting.get_future().wait();

    stop_library_workers_on_exit(built->handle());
    EXPECT_TRUE(ended.load()) << "the exit hook returned with the library's task still running";
    EXPECT_EQ(library->core->tasks.unjoined_count(), 0u);
    EXPECT_FALSE(library->core->tasks.spawn("exit-late", [] {})) << "a task started after the exit hook";
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace corvane::app::hooks
