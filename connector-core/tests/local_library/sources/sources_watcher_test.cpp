#include "local_library/sources/sources_watcher.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/fs.hpp"
#include "local_library/local_library_test_support.hpp"

namespace corvane::sources {
namespace {

using local_library_test::DataDirTest;
using local_library_test::make_source;

class SourcesWatcherTest : public DataDirTest {
 protected:
  // Another process's write: atomic replace, not through this process's writer.
  void write_as_other_process(const std::vector<LibrarySource>& list) {
    ASSERT_TRUE(fs::write_file_atomic(sources_file(), serialize_sources(list)));
  }
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }
};

TEST_F(SourcesWatcherTest, reloads_other_writers_once_per_content_and_ignores_own_writes_and_bad_json) {
  ASSERT_TRUE(write_sources_json_inner({make_source("a", "/a", "A")}, SourcesWriteIntent::Normal));
  auto list = std::make_shared<SharedSourceList>();
  std::atomic<int> callbacks{0};
  SourcesFileWatcher watcher(list, [&](std::uint64_t) { callbacks.fetch_add(1); }, std::chrono::milliseconds(50));
  ASSERT_TRUE(watcher.start());

  write_as_other_process({make_source("a", "/a", "A"), make_source("b", "/b", "B")});
  ASSERT_TRUE(wait_for([&] { return callbacks.load() == 1; }));
  {
    std::shared_lock lock(list->mutex);
    EXPECT_EQ(list->sources.size(), 2u);
  }
  write_as_other_process({make_source("a", "/a", "A"), make_source("b", "/b", "B")});
  write_text(data_ / "unrelated.json", "{}");
  settle();
  EXPECT_EQ(callbacks.load(), 1);

  ASSERT_TRUE(write_sources_json_inner({make_source("c", "/c", "C")}, SourcesWriteIntent::Normal));
  settle();
  EXPECT_EQ(callbacks.load(), 1);

  write_text(sources_file(), "{broken");
  settle();
  EXPECT_EQ(callbacks.load(), 1);
  {
    std::shared_lock lock(list->mutex);
    EXPECT_EQ(list->sources.size(), 2u);
  }
  write_as_other_process({make_source("d", "/d", "D")});
  ASSERT_TRUE(wait_for([&] { return callbacks.load() == 2; }));
  std::filesystem::remove(sources_file());
  settle();
  EXPECT_EQ(callbacks.load(), 2);
  EXPECT_EQ(watcher.reloads(), 2u);
}

// A watcher that wakes the instant the file is renamed into place, before the writing thread
// runs again, already finds the bytes known as this process's own. Both threads share one core
// and the watching one has the real-time priority, so it runs first whenever it can.
TEST_F(SourcesWatcherTest, an_own_write_is_known_as_own_the_moment_it_lands) {
  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(sched_getcpu(), &one_core);
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one_core), &one_core), 0);
  ASSERT_TRUE(write_sources_json_inner({make_source("a", "/a", "A")}, SourcesWriteIntent::Normal));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, sources_file().parent_path().c_str(), IN_MOVED_TO), 0);
  std::atomic<bool> prioritised{false};
  std::atomic<bool> ready{false};
  std::optional<std::uint64_t> seen_own;
  std::optional<std::uint64_t> seen_file;
  std::thread watcher([&] {
    sched_param realtime{};
    realtime.sched_priority = 1;
    prioritised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0;
    ready = true;
    if (!prioritised) return;
    alignas(inotify_event) char buffer[4096];
    if (::read(watch, buffer, sizeof(buffer)) <= 0) return;
    seen_own = last_own_write_hash();
    seen_file = sources_json_content_hash();
  });
  while (!ready) std::this_thread::yield();
  if (prioritised) {
    EXPECT_TRUE(write_sources_json_inner({make_source("b", "/b", "B")}, SourcesWriteIntent::Normal));
  }
  watcher.join();
  ::close(watch);
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  if (!prioritised) GTEST_SKIP() << "needs real-time scheduling (root)";
  ASSERT_TRUE(seen_file);
  EXPECT_EQ(seen_own, seen_file) << "the write was not yet known as this process's own when it landed";
}

}  // namespace
}  // namespace corvane::sources
