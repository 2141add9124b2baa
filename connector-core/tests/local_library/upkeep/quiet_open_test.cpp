// The quiet-open check at start-up on a real catalogue: unchanged sources are stamped and cost
// no walk, the first changed source (a copied file, a new folder, a lost stamp) is the one
// walked, a running scan or a latched reset defers the check, and every pass settles.

#include "local_library/upkeep/quiet_open.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "corvane-local/io.hpp"
#include "local_library/upkeep/background_freshness.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::quiet_open {
namespace {

namespace fs = std::filesystem;
using local_core_test::MusicTreeTest;

class QuietOpenTest : public MusicTreeTest {
 protected:
  std::int64_t albums() {
    auto db = library_sqlite::open_library_connection(true);
    if (!db) return -1;
    auto counted = commands::count_canonical_albums(*db);
    return counted ? *counted : -1;
  }
  // One pass, and the work after the reply of the scan it walked: that work still holds the
  // scan slot, which the next pass would find taken, and it settles the state once more.
  void pass() {
    run_quiet_open_pass(core_);
    ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), std::chrono::seconds(60)));
  }
};

TEST_F(QuietOpenTest, digest_decisions_walk_only_the_first_changed_source) {
  make_sources({"a", "b"});
  scan({"a", "b"});
  auto engine = local_core_adapter::local_core(core());
  ASSERT_TRUE(engine);
  const std::int64_t folder_a = (*engine)->add_folder(source_path("a"))->id;

  struct Case {
    const char* name;
    std::function<void()> change;  // also sets what defers the check
    std::optional<std::string> walked;
    std::vector<std::string> evaluated;
  };
  std::atomic<bool>& scanning = core().scan_activity.slot_held;
  std::atomic<bool>& reset = core().reset_priority;
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, std::nullopt, {"a", "b"}},
      {"a scan is running", [&] { scanning.store(true); }, std::nullopt, {}},
      {"a reset is latched", [&] { reset.store(true); }, std::nullopt, {}},
      {"a file copied into an existing album folder",
       [&] {
         add_track("b", "Album b", 2);
         age_forward(fs::path(source_path("b")) / "Album b");
       },
       "b", {"a", "b"}},
      {"a new folder", [&] { add_track("a", "Second", 1); }, "a", {"a"}},
      {"the stamp is missing",
       [&] {
         ASSERT_TRUE((*engine)->connection()->execute("DELETE FROM library_meta WHERE key = ?1",
                                                      "scan_fingerprint:" + std::to_string(folder_a)));
       },
       "a", {"a"}},
  };
  for (const Case& c : cases) {
    c.change();
    std::vector<std::string> evaluated;
    DigestOperations operations = default_digest_operations(core());
    operations.evaluate_source_freshness = [&](const std::string& path) {
      evaluated.push_back(fs::path(path).filename().string());
      return background_freshness::evaluate_source_freshness(core(), path);
    };
    auto result = run_digest_quiet_open_pass(operations);
    scanning.store(false);
    reset.store(false);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(*result ? std::optional<std::string>((*result)->id) : std::nullopt, c.walked) << c.name;
    EXPECT_EQ(evaluated, c.evaluated) << c.name;
    // The walk the pass would run brings the catalogue level again for the next case.
    if (c.walked) scan({*c.walked});
  }
  EXPECT_EQ(tracks(), 4);
}

TEST_F(QuietOpenTest, the_pass_walks_an_empty_catalogue_then_only_what_changed_and_always_settles) {
  make_sources({"a", "b"});
  pass();
  EXPECT_EQ(quiet_open_state(*core_), kSettledAfterWork) << "first install";
  EXPECT_EQ(albums(), 2);
  EXPECT_EQ(runs_of("a"), 1);
  EXPECT_EQ(runs_of("b"), 1);

  pass();
  EXPECT_EQ(quiet_open_state(*core_), kSettledUnchanged) << "nothing changed";
  EXPECT_EQ(runs_of("a"), 1);
  EXPECT_EQ(runs_of("b"), 1);
  auto verified = background_freshness::source_last_verified_map(core());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->size(), 2u) << "both stamped";

  add_track("b", "Album b", 2);
  age_forward(fs::path(source_path("b")) / "Album b");
  pass();
  EXPECT_EQ(quiet_open_state(*core_), kSettledAfterWork) << "b changed";
  EXPECT_EQ(runs_of("a"), 1);
  EXPECT_EQ(runs_of("b"), 2);
  EXPECT_EQ(tracks(), 3);

  // A pass the read gate refuses (a wipe under way) still settles, so the freshness pass and
  // the post-scan work are not shut out.
  core_->wipe_rebuild_active.store(true);
  core_->quiet_open_state.store(kNotRun);
  pass();
  core_->wipe_rebuild_active.store(false);
  EXPECT_EQ(quiet_open_state(*core_), kSettledAfterWork) << "refused by the read gate";
}

TEST_F(QuietOpenTest, a_pass_whose_owner_is_going_walks_nothing_and_still_settles) {
  make_sources({"a"});
  std::stop_source owner_going;
  owner_going.request_stop();
  run_quiet_open_pass(core_, owner_going.get_token());
  EXPECT_EQ(runs_of("a"), 0) << "the first-install walk ran after the stop";
  EXPECT_EQ(quiet_open_state(*core_), kSettledAfterWork);
}

}  // namespace
}  // namespace corvane::local_library::quiet_open
