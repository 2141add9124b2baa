#include "local_library/cover_passes/scan_art_follow_ups.hpp"

#include <gtest/gtest.h>

#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::scan_art_follow_ups {
namespace {

// A program without a window to wait for.
class WindowlessBackfillListener final : public LibraryBackfillListener {
 public:
  using LibraryBackfillListener::LibraryBackfillListener;
  void wait_until_idle_after_first_paint() override {}
};

// The backfill on a handle's walker yields to the scans recorded on that handle, not to a walk
// another handle records.
TEST(LibraryBackfillListener, the_backfill_yields_to_the_walk_of_its_own_handle_only) {
  local_core_adapter::LocalCoreHandle walking;
  local_core_adapter::LocalCoreHandle idle;
  local::scanner::set_walk_phase(*walking.scan_session, "walk");
  EXPECT_TRUE(WindowlessBackfillListener(walking).scan_active());
  EXPECT_FALSE(WindowlessBackfillListener(idle).scan_active());
}

}  // namespace
}  // namespace corvane::local_library::scan_art_follow_ups
