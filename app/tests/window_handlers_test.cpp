#include "window_handlers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane-local/db/lock_liveness.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "platform/shell.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

void write_holder(const fs::path& path, long pid) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << pid << "\n";
}

TEST(AppExit, the_exit_lets_go_of_the_catalogue_locks_of_this_process_and_leaves_another_ones) {
  char pattern[] = "/tmp/corvane-app-exit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  ::setenv("CORVANE_SUPPORT_DIR", (root / "data").c_str(), 1);
  const fs::path db = local_core_adapter::local_core_db_path();
  const fs::path ours = local::db::migration_lock::lock_file_path(db);
  const fs::path theirs = local::db::scan_lock::lock_file_path(db);
  write_holder(ours, ::getpid());
  write_holder(theirs, 1);  // a live process that is not this one

  auto app = platform::shell::Builder("com.quentra.corvane.test").data_dir(root / "shell").build();
  ASSERT_TRUE(app) << app.error().message;
  platform::shell::RunEvent exit{platform::shell::RunEventKind::Exit};
  handle_run_event(app->handle(), exit);

  // A lock file is emptied rather than deleted: a waiter may hold it open.
  using local::db::lock_liveness::read_lock_holder_pid;
  EXPECT_EQ(read_lock_holder_pid(ours), std::nullopt);
  EXPECT_EQ(read_lock_holder_pid(theirs), 1u);
  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::app
