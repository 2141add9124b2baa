#include "state/app_state_lock.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_name.hpp"
#include "logging/logging.hpp"
#include "ipc/relay_evidence.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app_state_lock {
namespace {

const std::string kThisFile = std::source_location::current().file_name();

// Holds the state lock on a thread of the given name until told to let go.
class HoldingThread {
 public:
  HoldingThread(AppStateLock& lock, std::string name) {
    thread_ = std::thread([this, &lock, name = std::move(name)] {
      thread_name::set_current(name);
      auto guard = lock.lock();
      acquired_line_ = std::source_location::current().line() - 1;
      thread_id_ = thread_name::current_id_text();
      acquired_.set_value();
      release_.get_future().wait();
    });
    acquired_.get_future().wait();
  }
  ~HoldingThread() { release(); }

  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }
  unsigned acquired_line() const { return acquired_line_; }
  const std::string& thread_id() const { return thread_id_; }

 private:
  std::promise<void> acquired_;
  std::promise<void> release_;
  unsigned acquired_line_ = 0;
  std::string thread_id_;
  std::thread thread_;
};

std::uint64_t held_for_ms_of(const std::string& summary) {
  const auto at = summary.rfind("held_for_ms=");
  return std::stoull(summary.substr(at + std::string("held_for_ms=").size()));
}

TEST(AppStateLock, summary_names_the_holding_thread_and_site_until_the_guard_is_released) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  EXPECT_EQ(lock.holder_summary(), "unknown");

  HoldingThread holder(lock, "worker-1");
  const std::string summary = lock.holder_summary();
  const std::regex form("thread=ThreadId\\(\\d+\\) name=worker-1 site=(.+):(\\d+) held_for_ms=\\d+");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(summary, parts, form)) << summary;
  EXPECT_EQ(parts[1].str(), kThisFile);
  EXPECT_EQ(std::stoul(parts[2].str()), holder.acquired_line());
  EXPECT_NE(summary.find("thread=" + holder.thread_id() + " "), std::string::npos);

  const auto first_ms = held_for_ms_of(summary);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(held_for_ms_of(lock.holder_summary()), first_ms + 20);

  holder.release();
  EXPECT_EQ(lock.holder_summary(), "unknown");
}

TEST(AppStateLock, each_state_names_only_its_own_holder) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  AppStateLock other{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  HoldingThread holder(lock, "worker-1");
  EXPECT_NE(lock.holder_summary(), "unknown");
  EXPECT_EQ(other.holder_summary(), "unknown");
  // Releasing another state's guard leaves this state's holder named.
  { auto taken = other.lock(); }
  EXPECT_NE(lock.holder_summary().find(" name=worker-1 "), std::string::npos);
}

TEST(AppStateLock, try_lock_while_held_elsewhere_gives_nothing_and_keeps_the_holder_record) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  HoldingThread holder(lock, "worker-1");
  const std::string before = lock.holder_summary();

  EXPECT_FALSE(lock.try_lock().has_value());
  const std::string after = lock.holder_summary();
  EXPECT_EQ(after.substr(0, after.find(" held_for_ms=")),
            before.substr(0, before.find(" held_for_ms=")));
}

TEST(AppStateLock, exception_inside_a_guard_poisons_lock_but_try_lock_takes_the_data_over) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  std::thread([&] {
    try {
      auto guard = lock.lock();
      ASSERT_TRUE(guard.ok());
      (*guard)->proxy_port = 8890;
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(lock.holder_summary(), "unknown");

  {
    auto poisoned = lock.lock();
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error().message, "poisoned lock: another task failed inside");
    // A poisoned lock records no holder, yet the data is still reachable.
    EXPECT_EQ(lock.holder_summary(), "unknown");
    AppStateGuard guard = std::move(poisoned).into_guard();
    EXPECT_EQ(guard->proxy_port, 8890);
  }

  auto taken_over = lock.try_lock();
  const unsigned try_lock_line = std::source_location::current().line() - 1;
  ASSERT_TRUE(taken_over.has_value());
  EXPECT_EQ((*taken_over)->proxy_port, 8890);
  EXPECT_NE(lock.holder_summary().find(" site=" + kThisFile + ":" + std::to_string(try_lock_line) +
                                       " "),
            std::string::npos);
  taken_over.reset();
  EXPECT_EQ(lock.holder_summary(), "unknown");
}

TEST(AppStateLock, guard_moved_out_of_a_lock_result_releases_only_once) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  {
    auto result = lock.lock();
    ASSERT_TRUE(result.ok());
    AppStateGuard moved = std::move(result).into_guard();
    moved->force_pcm_for_dsd = true;
  }
  EXPECT_EQ(lock.holder_summary(), "unknown");
  auto again = lock.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->force_pcm_for_dsd);
  EXPECT_FALSE(lock.is_poisoned());
}

std::vector<std::string> dump_lines(const AppStateLock& lock, std::string_view reason) {
  std::vector<std::string> lines;
  lock.dump_holder(reason, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(AppStateLockEvidence, dump_without_holder_writes_three_lines_ending_in_holder_unknown) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  const auto lines = dump_lines(lock, "lock_state_for_transport");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[AppState-lock] TIMEOUT reason=lock_state_for_transport waiter_thread=" +
                          thread_name::current_id_text() + " waiter_name=unnamed");
  EXPECT_EQ(lines[1].rfind("[AppState-lock] waiter_backtrace:\n", 0), 0u);
  EXPECT_GT(lines[1].size(), std::string("[AppState-lock] waiter_backtrace:\n").size());
  EXPECT_EQ(lines[2], "[AppState-lock] HOLDER unknown \u2014 no tracked guard active at timeout");
}

TEST(AppStateLockEvidence, dump_with_holder_writes_timeout_waiter_holder_and_holder_stack_in_order) {
  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  HoldingThread holder(lock, "worker-1");
  std::vector<std::string> lines;
  std::thread([&] {
    thread_name::set_current("transport-waiter");
    lines = dump_lines(lock, "lock_state_for_transport");
  }).join();

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[AppState-lock] TIMEOUT reason=lock_state_for_transport waiter_thread=ThreadId(", 0), 0u);
  EXPECT_NE(lines[0].find(" waiter_name=transport-waiter"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("[AppState-lock] waiter_backtrace:\n", 0), 0u);
  const std::regex holder_line(
      "\\[AppState-lock\\] HOLDER thread=ThreadId\\(\\d+\\) name=worker-1 site=(.+):(\\d+) "
      "held_for_ms=\\d+");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(lines[2], parts, holder_line)) << lines[2];
  EXPECT_EQ(parts[1].str(), kThisFile);
  EXPECT_EQ(std::stoul(parts[2].str()), holder.acquired_line());
  EXPECT_NE(lines[2].find("thread=" + holder.thread_id() + " "), std::string::npos);
  EXPECT_EQ(lines[3].rfind("[AppState-lock] holder_backtrace:\n", 0), 0u);
  EXPECT_GT(lines[3].size(), std::string("[AppState-lock] holder_backtrace:\n").size());
}

TEST(AppStateLockEvidence, dump_reaches_the_relay_evidence_log_when_it_is_active) {
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-evidence.XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const char* previous_runtime_dir = ::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> previous =
      previous_runtime_dir ? std::optional<std::string>(previous_runtime_dir) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  relay_evidence::set_force_postmessage_ipc(true);
  relay_evidence::init_at_process_start();

  AppStateLock lock{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  lock.dump_holder_to_relay_evidence("lock_state_for_transport");
  relay_evidence::set_force_postmessage_ipc(false);
  if (previous) {
    ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  const auto path = relay_evidence::evidence_path();
  ASSERT_TRUE(path.has_value());
  std::ifstream file(*path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string tag(logging::process_tag());
  EXPECT_EQ(text.str().rfind(tag + " [relay-evidence] opened\n" + tag +
                                 " [AppState-lock] TIMEOUT reason=lock_state_for_transport ",
                             0),
            0u);
  EXPECT_NE(text.str().find("\n" + tag + " [AppState-lock] waiter_backtrace:\n"), std::string::npos);
  EXPECT_TRUE(text.str().ends_with(
      tag + " [AppState-lock] HOLDER unknown \u2014 no tracked guard active at timeout\n"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvane::app_state_lock
