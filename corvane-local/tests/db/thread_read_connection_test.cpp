#include <gtest/gtest.h>

#include <future>

#include "corvane-local/thread_read_connection.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;

class ThreadReads : public EngineTest {};

std::int64_t folders_seen(ConnectionMutex::Guard reader) {
  return reader->query_one<std::int64_t>("SELECT COUNT(*) FROM folders").value_or(-1);
}

// A thread's own connection serves only its catalogue, only on that thread and only while it
// lives; other threads keep the shared one and are not held up by it.
TEST_F(ThreadReads, a_thread_reads_its_own_catalogue_through_its_own_connection) {
  testing::TempDir other_dir;
  auto other = LocalLibrary::open(testing::config_in(other_dir.path()));
  ASSERT_TRUE(other.ok()) << other.error().message;
  add_folder_row("/a");
  add_folder_row("/b");

  sqlite::Database* shared = &*library().read_connection();
  sqlite::Database* other_shared = &*other->read_connection();
  {
    const ThreadReadConnection own(library().config().db_path);
    auto mine = library().read_connection();
    EXPECT_NE(&*mine, shared);
    EXPECT_EQ(mine->query_one<std::int64_t>("SELECT COUNT(*) FROM folders").value_or(-1), 2);
    EXPECT_EQ(&*other->read_connection(), other_shared);
    EXPECT_EQ(folders_seen(other->read_connection()), 0);
    // Held here, yet another thread reads the same catalogue without waiting for it.
    auto elsewhere = std::async(std::launch::async, [&] { return folders_seen(library().read_connection()); });
    ASSERT_EQ(elsewhere.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(elsewhere.get(), 2);
  }
  EXPECT_EQ(&*library().read_connection(), shared);
}

}  // namespace
}  // namespace corvane::local
