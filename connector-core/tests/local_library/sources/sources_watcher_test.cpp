#include "local_library/sources/sources_watcher.hpp"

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

}  // namespace
}  // namespace corvane::sources
