// The engine asks the library areas of the runtime that holds its handle, and only while that
// runtime lives: a test's runtime never answers for a later one.
#include "local_library/library_listener.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "local_library/catalog_reset.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::local_library {
namespace {

// The areas the engine handle answers with now.
std::shared_ptr<const LibraryAreas> heard(const local_core_adapter::LocalCoreHandle& core) {
  return core.library_areas.current();
}

class KnownService final : public ServiceLockFile {
 public:
  explicit KnownService(std::uint32_t pid = 4242) : pid_(pid) {}
  std::optional<std::uint32_t> read_service_lockfile_pid() override { return pid_; }

 private:
  std::uint32_t pid_;
};

LibraryAreas::Parts known_service(std::uint32_t pid = 4242) {
  return {.service_lock = std::make_shared<KnownService>(pid)};
}

TEST(LibraryAreas, the_engine_hears_the_live_runtimes_areas_and_none_once_it_ends) {
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::nullopt);
  {
    const LibraryRuntime library(core, known_service());
    EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(4242));
    EXPECT_EQ(heard(*core), library.areas);
  }
  EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::nullopt);
  EXPECT_EQ(heard(*core)->service_process(), nullptr);
  EXPECT_EQ(heard(*core)->boot_timings(), nullptr);
  EXPECT_EQ(heard(*core)->wake_progress(), nullptr);
  ASSERT_NE(heard(*core)->backfill(), nullptr) << "a walk without a program's backfill hears the quiet answers";
}

// A live service named by the lock file, and no way to stop it: the reset's restart is refused
// before it lets the engine go.
TEST(LibraryAreas, a_restart_that_finds_a_service_it_cannot_stop_is_not_available_yet) {
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  const LibraryRuntime library(core, known_service(static_cast<std::uint32_t>(::getpid())));
  const Status restarted = catalog_reset::restart_engine_after_marker(*core);
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().message, kNotAvailableYet);
}

// A fixture's runtime with a test's own inside it: the inner one answers while it lives, then
// the fixture's answers again, whichever order the runtimes were made and dropped in.
TEST(LibraryAreas, an_inner_runtime_answers_while_it_lives_and_the_outer_one_answers_again_after) {
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  const LibraryRuntime outer(core, known_service(1));
  auto middle = std::make_unique<LibraryRuntime>(core, known_service(2));
  {
    const LibraryRuntime inner(core, known_service(3));
    EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(3));
    middle.reset();
    EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(3));
  }
  EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(1));
}

}  // namespace
}  // namespace corvane::local_library
