// The fast local-art pass and the artwork repair stay out of the way of a scan of this process
// and of a catalogue reset, in every program, with nothing installed first.

#include <gtest/gtest.h>

#include "corvane-local/io.hpp"
#include "local_library/cover_passes/local_art_pass.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"

namespace corvane::local_library::local_art_pass {
namespace {

class LocalArtPassRefusal : public ::testing::Test, protected local_core_test::OwnEngineHandle {
 protected:
  void TearDown() override {
    catalog_reset_priority::clear_catalog_reset_priority(core());
    core().scan_activity.slot_held.store(false);
  }
};

TEST_F(LocalArtPassRefusal, a_latched_reset_parks_the_pass_and_a_running_scan_refuses_it) {
  catalog_reset_priority::signal_catalog_reset_priority(core());
  ASSERT_TRUE(local::io::catalog_reset_priority(*core().scan_session));
  auto parked = run_fast_local_art_pass(core(), {1}, "test");
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error().message, "parked for catalog reset");
  catalog_reset_priority::clear_catalog_reset_priority(core());

  core().scan_activity.slot_held.store(true);
  auto refused = run_fast_local_art_pass(core(), {1}, "test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "scan in progress");
  // The repair outside the scan's own clean-up waits for a later turn; nothing fails.
  EXPECT_TRUE(run_deferred_artwork_post_path_repair(core()));
}

}  // namespace
}  // namespace corvane::local_library::local_art_pass
