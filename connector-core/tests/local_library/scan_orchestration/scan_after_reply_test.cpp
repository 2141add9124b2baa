#include "local_library/scan_orchestration/scan_after_reply.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_test {
namespace {

using namespace std::chrono_literals;
namespace commands = local_library::commands;

// Holds the stable-id refresh that follows every scan until the test lets it go.
class HeldRefresh final : public commands::ScanFollowUps {
 public:
  explicit HeldRefresh(local_core_adapter::LocalCoreHandle& core) : core_(core) {}
  ~HeldRefresh() override {
    release();
    (void)local_core_adapter::wait_for_post_scan_tasks(core_, 30s);
  }
  Status refresh_stable_id_mappings(local_core_adapter::LocalCoreHandle&) const override {
    released_.wait();
    std::lock_guard lock(mutex_);
    ++finished_;
    return {};
  }
  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  local_core_adapter::LocalCoreHandle& core_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
  mutable std::mutex mutex_;
  mutable int finished_ = 0;  // guarded by mutex_
};

class ScanAfterReplyTest : public MusicTreeTest {
 protected:
  std::future<Result<nlohmann::json>> start_scan(const commands::ScanFollowUps& follow_ups) {
    return std::async(std::launch::async, [this, &follow_ups] {
      return commands::execute_local_library_scan(core_,
                                                  {{"a", source_path("a"), std::nullopt}}, false, follow_ups);
    });
  }
  // Lives until the fixture's tear-down has waited for the scans' work after their reply.
  commands::LibraryScanFollowUps library_follow_ups_;
};

TEST(ScanAfterReplyCount, a_scan_counts_among_the_finishing_scans_of_its_handle_which_it_holds_to_its_end) {
  auto own = std::make_shared<local_core_adapter::LocalCoreHandle>();
  local_core_adapter::LocalCoreHandle other;
  const std::weak_ptr<local_core_adapter::LocalCoreHandle> watched = own;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slot = commands::try_acquire_local_scan_execution(*own);
  ASSERT_TRUE(slot) << slot.error().message;
  auto reply = local_library::scan_after_reply::run_scan_answering_at_terminal(
      own, std::move(*slot),
      [released](const local_core_adapter::ScanAnswerCallback& answer) -> Result<scan_orchestration::ScanSummary> {
        answer(scan_orchestration::ScanSummary{});
        released.wait();
        return scan_orchestration::ScanSummary{};
      },
      [](const scan_orchestration::ScanSummary&) {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(local_library::scan_after_reply::scans_finishing_after_reply(*own), 1u);
  EXPECT_EQ(local_library::scan_after_reply::scans_finishing_after_reply(other), 0u);
  EXPECT_TRUE(commands::scan_slot_held(*own));
  EXPECT_FALSE(commands::scan_slot_held(other)) << "a scan of one handle holds the slot of another";
  EXPECT_FALSE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(*own, 50ms));
  own.reset();
  EXPECT_FALSE(watched.expired()) << "the scan's work let go of its handle before it ended";
  release.set_value();
  for (int i = 0; i < 400 && !watched.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watched.expired());
}

TEST(ScanAfterReplyStop, a_stop_of_the_handles_tasks_cancels_the_scan_after_its_reply_joins_it_and_refuses_the_next) {
  auto own = std::make_shared<local_core_adapter::LocalCoreHandle>();
  const std::weak_ptr<local_core_adapter::LocalCoreHandle> watched = own;
  const std::shared_ptr<local::scanner::ScanSession> session = own->scan_session;
  // The body goes on after its answer until the scan's cancel; `give_up` ends it if no cancel
  // ever comes, so that a failing test still ends.
  std::atomic<bool> give_up{false};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> followed_up{false};
  auto slot = commands::try_acquire_local_scan_execution(*own);
  ASSERT_TRUE(slot) << slot.error().message;
  auto reply = local_library::scan_after_reply::run_scan_answering_at_terminal(
      own, std::move(*slot),
      [&](const local_core_adapter::ScanAnswerCallback& answer) -> Result<scan_orchestration::ScanSummary> {
        answer(scan_orchestration::ScanSummary{});
        while (!local::scanner::scan_cancel_requested(*session) && !give_up.load()) std::this_thread::sleep_for(1ms);
        saw_cancel = local::scanner::scan_cancel_requested(*session);
        return scan_orchestration::ScanSummary{};
      },
      [&](const scan_orchestration::ScanSummary&) { followed_up = true; });
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(local_library::scan_after_reply::scans_finishing_after_reply(*own), 1u);

  auto stopped = std::async(std::launch::async, [&] { own->tasks.stop(); });
  const auto joined = stopped.wait_for(30s);
  give_up = true;
  stopped.wait();
  ASSERT_EQ(joined, std::future_status::ready) << "the stop waited for a scan that was never cancelled";
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_FALSE(followed_up.load()) << "the follow-ups ran after the stop";
  EXPECT_EQ(local_library::scan_after_reply::scans_finishing_after_reply(*own), 0u);
  EXPECT_EQ(own->tasks.unjoined_count(), 0u);

  // The slot was given back; a scan asked now is refused and never runs.
  auto next_slot = commands::try_acquire_local_scan_execution(*own);
  ASSERT_TRUE(next_slot) << next_slot.error().message;
  std::atomic<bool> ran{false};
  auto refused = local_library::scan_after_reply::run_scan_answering_at_terminal(
      own, std::move(*next_slot),
      [&](const local_core_adapter::ScanAnswerCallback&) -> Result<scan_orchestration::ScanSummary> {
        ran = true;
        return scan_orchestration::ScanSummary{};
      },
      [](const scan_orchestration::ScanSummary&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "scan not started: the library is stopping");
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(commands::try_acquire_local_scan_execution(*own)) << "the refused scan kept the slot";

  local::scanner::clear_scan_cancel(*own->scan_session);
  own.reset();
  EXPECT_TRUE(watched.expired()) << "something still holds the stopped handle";
}

TEST_F(ScanAfterReplyTest, reply_comes_before_the_follow_ups_end_and_a_catalogue_close_waits_for_them) {
  make_sources({"a"}, 2);
  HeldRefresh refresh(core());
  auto scanned = start_scan(refresh);
  ASSERT_EQ(scanned.wait_for(60s), std::future_status::ready) << "the reply waited for the held refresh";
  auto reply = scanned.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["total_tracks"], 2);
  EXPECT_EQ(refresh.finished(), 0);
  EXPECT_EQ(local_library::scan_after_reply::scans_finishing_after_reply(core()), 1u);

  auto closed = std::async(std::launch::async, [this] { local_core_adapter::release_catalog_db_handles(core()); });
  EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout) << "the catalogue closed under the follow-ups";
  refresh.release();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(refresh.finished(), 1);
  EXPECT_EQ(local_library::scan_after_reply::scans_finishing_after_reply(core()), 0u);
}

TEST_F(ScanAfterReplyTest, a_scan_asked_while_the_last_one_finishes_waits_for_it_instead_of_being_refused) {
  make_sources({"a"}, 1);
  HeldRefresh refresh(core());
  auto first = start_scan(refresh);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(first.get());

  auto second = start_scan(refresh);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second scan ran beside the follow-ups";
  refresh.release();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  auto reply = second.get();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), 30s));
  EXPECT_EQ(refresh.finished(), 2);
}

TEST_F(ScanAfterReplyTest, clean_up_passes_after_the_terminal_run_after_the_reply) {
  make_sources({"a"}, 2);
  auto engine = local_core_adapter::local_core(core());
  ASSERT_TRUE(engine) << engine.error().message;
  // From the terminal on, the test holds the catalogue's writer: the passes that follow wait.
  std::promise<void> release_writer;
  std::shared_future<void> writer_released = release_writer.get_future().share();
  std::thread holder;
  sink().observe([&](std::string_view name, const std::string& payload) {
    if (name != "local-core:scan-progress" || payload.find(R"("phase":"scan_complete")") == std::string::npos) return;
    std::promise<void> taken;
    holder = std::thread([&, writer = *engine] {
      writer->with_write_connection([&](sqlite::Database&) {
        taken.set_value();
        writer_released.wait();
        return 0;
      });
    });
    taken.get_future().wait();
  });
  auto scanned = start_scan(library_follow_ups_);
  const auto answered = scanned.wait_for(60s);
  release_writer.set_value();
  sink().observe({});
  if (holder.joinable()) holder.join();
  ASSERT_EQ(answered, std::future_status::ready) << "the reply waited for the clean-up passes";
  auto reply = scanned.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["total_tracks"], 2);
}

TEST_F(ScanAfterReplyTest, the_closing_catalogue_change_comes_when_the_wall_reads_the_live_catalogue_again) {
  // A first scan leaves a snapshot to paint behind it; the wall answers from that snapshot while
  // a scan's session lasts. The page reloads on the scan's closing change: by then the live
  // catalogue must answer, or the wall stays on the held page with nothing more to come.
  make_sources({"a"}, 2);
  std::mutex mutex;
  std::vector<bool> held_at_change;  // guarded by mutex
  sink().observe([&](std::string_view name, const std::string& payload) {
    if (name != "local-core:catalog-changed" || payload.find(R"("reason":"scan_complete")") == std::string::npos) return;
    const bool held = local_library::boot_catalog_snapshot::held_answers_apply(core()) ||
                      local_library::scan_session::library_scan_session_active(core());
    std::lock_guard lock(mutex);
    held_at_change.push_back(held);
  });
  for (int scan = 0; scan < 2; ++scan) {
    auto scanned = start_scan(library_follow_ups_);
    ASSERT_EQ(scanned.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(scanned.get());
    ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), 30s));
  }
  sink().observe({});
  std::lock_guard lock(mutex);
  EXPECT_EQ(held_at_change, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace corvane::local_core_test
