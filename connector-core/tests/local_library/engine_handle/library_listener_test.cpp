// The library areas a program builds its engine handle with, as the engine asks them.
#include "local_library/engine_handle/library_listener.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "covers/thumb_backfill.hpp"
#include "local_library/writes/catalog_reset.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library {
namespace {

class KnownService final : public ServiceLockFile {
 public:
  explicit KnownService(std::uint32_t pid) : pid_(pid) {}
  std::optional<std::uint32_t> read_service_lockfile_pid() override { return pid_; }

 private:
  std::uint32_t pid_;
};

// A live service named by the lock file, and no way to stop it: the reset's restart is refused
// before it lets the engine go.
TEST(LibraryAreas, a_restart_that_finds_a_service_it_cannot_stop_is_not_available_yet) {
  local_core_adapter::LocalCoreHandle core(
      LibraryAreas::Parts{.service_lock = std::make_shared<KnownService>(static_cast<std::uint32_t>(::getpid()))});
  const Status restarted = catalog_reset::restart_engine_after_marker(core);
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().message, kNotAvailableYet);
}

// The program's backfill is built once, on the handle it belongs to; a handle without one still
// gives its walks the quiet answers.
TEST(LibraryAreas, the_backfill_is_built_once_on_its_own_handle_and_a_handle_without_one_has_the_quiet_one) {
  const auto programs = std::make_shared<thumb_cache::NoBackfillListener>();
  std::vector<const local_core_adapter::LocalCoreHandle*> built_on;
  const local_core_adapter::LocalCoreHandle core(LibraryAreas::Parts{
      .backfill = [&](local_core_adapter::LocalCoreHandle& handle) -> std::shared_ptr<thumb_cache::BackfillListener> {
        built_on.push_back(&handle);
        return programs;
      }});
  EXPECT_EQ(built_on, (std::vector<const local_core_adapter::LocalCoreHandle*>{&core}));
  EXPECT_EQ(core.library_areas.backfill(), programs);

  const local_core_adapter::LocalCoreHandle bare;
  ASSERT_NE(bare.library_areas.backfill(), nullptr);
  EXPECT_EQ(bare.library_areas.read_service_lockfile_pid(), std::nullopt);
}

}  // namespace
}  // namespace corvane::local_library
