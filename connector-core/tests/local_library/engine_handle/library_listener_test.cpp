// The engine asks the listener of the runtime that holds its handle, and only while that
// runtime lives: a test's runtime never answers for a later one.
#include "local_library/engine_handle/library_listener.hpp"

#include <gtest/gtest.h>

#include "local_library/library_runtime.hpp"

namespace corvane::local_library {
namespace {

// The listener the engine handle answers with now.
std::shared_ptr<LibraryListener> heard(const local_core_adapter::LocalCoreHandle& core) {
  return core.library_listener.current();
}

class KnownService final : public NoLibraryListener {
 public:
  explicit KnownService(std::uint32_t pid = 4242) : pid_(pid) {}
  std::optional<std::uint32_t> read_service_lockfile_pid() override { return pid_; }

 private:
  std::uint32_t pid_;
};

TEST(LibraryListener, the_engine_hears_the_live_runtimes_listener_and_the_null_one_once_it_ends) {
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::nullopt);
  {
    const LibraryRuntime library(core, std::make_shared<KnownService>());
    EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(4242));
    EXPECT_EQ(heard(*core), library.listener);
  }
  EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::nullopt);
  auto stop = heard(*core)->graceful_stop_service();
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().message, kNotAvailableYet);
  EXPECT_EQ(heard(*core)->start_service().error().message, kNotAvailableYet);
}

// A fixture's runtime with a test's own inside it: the inner one answers while it lives, then
// the fixture's answers again, whichever order the runtimes were made and dropped in.
TEST(LibraryListener, an_inner_runtime_answers_while_it_lives_and_the_outer_one_answers_again_after) {
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  const LibraryRuntime outer(core, std::make_shared<KnownService>(1));
  auto middle = std::make_unique<LibraryRuntime>(core, std::make_shared<KnownService>(2));
  {
    const LibraryRuntime inner(core, std::make_shared<KnownService>(3));
    EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(3));
    middle.reset();
    EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(3));
  }
  EXPECT_EQ(heard(*core)->read_service_lockfile_pid(), std::optional<std::uint32_t>(1));
}

}  // namespace
}  // namespace corvane::local_library
