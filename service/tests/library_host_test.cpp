// A catalogue rebuild inside the service never stops the service itself, and the engine's
// start ends when its owner stops it.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_health_listener.hpp"
#include "auth/auth_process_state.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "covers/thumb_backfill.hpp"
#include "library_host.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/writes/bounded_writer.hpp"

namespace corvane::service_library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServiceOwnLockFile, the_service_named_in_the_lock_file_is_a_peer_only_when_it_is_another_process) {
  const fs::path dir = fs::temp_directory_path() / ("csvh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  ServiceOwnLockFile listener;

  std::ofstream(dir / "service.lock") << ::getpid();
  EXPECT_EQ(listener.read_service_lockfile_pid(), std::nullopt);
  std::ofstream(dir / "service.lock") << 4242;
  EXPECT_EQ(listener.read_service_lockfile_pid(), std::optional<std::uint32_t>(4242));

  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
}

// The service's thumbnail walk yields to catalogue writers as the app's does: while one waits
// for or holds the writer its listener reports write pressure.
TEST(ServiceBackfill, the_walk_yields_while_a_catalogue_writer_is_queued) {
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>(
      service_library_areas(std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener())));
  const std::shared_ptr<thumb_cache::BackfillListener>& listener = core->library_areas.backfill();
  EXPECT_FALSE(listener->write_pressure_high());
  {
    auto writer = local_library::bounded_writer::WriteQueueGuard::acquire_inner(*core, "enrichment_album");
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    EXPECT_TRUE(listener->write_pressure_high());
  }
  EXPECT_FALSE(listener->write_pressure_high());
}

TEST(ServiceEngineStart, the_open_loop_retries_every_2_seconds_and_polls_a_migrating_peer_every_100_ms) {
  const OpenLoopTimings defaults;
  EXPECT_EQ(defaults.retry_after_failure, 2s);
  EXPECT_EQ(defaults.peer_migrating_poll, 100ms);
}

// The start's open loop, held up by a peer's migration or by a catalogue it cannot open, ends
// at once when its owner stops it, and nothing opens after: a hand-off neither waits out the
// loop's waits nor meets an engine opened again behind it.
TEST(ServiceEngineStart, the_owners_stop_ends_the_open_loop_and_nothing_opens_after) {
  struct Case {
    const char* holds_it_up;
    bool peer_migrates;  // else the data folder is a file, so nothing beneath it opens
  };
  for (const Case& held_up : {Case{"a peer's migration", true}, Case{"a catalogue that cannot open", false}}) {
    SCOPED_TRACE(held_up.holds_it_up);
    const fs::path dir = fs::temp_directory_path() / ("csvs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path data = dir / "data";
    if (held_up.peer_migrates) {
      fs::create_directories(data);
    } else {
      std::ofstream(data) << "not a folder";
    }
    ::setenv("CORVANE_SUPPORT_DIR", data.c_str(), 1);
    const fs::path db_path = local_core_adapter::local_core_db_path();
    std::optional<local::db::migration_lock::DbMigrationLock> peer;
    if (held_up.peer_migrates) {
      auto held = local::db::migration_lock::DbMigrationLock::acquire_exclusive(db_path, 1s);
      ASSERT_TRUE(held.ok()) << held.error().message;
      peer.emplace(std::move(*held));
    }

    std::stop_source owner;
    std::jthread start([stop = owner.get_token(), core = std::make_shared<local_core_adapter::LocalCoreHandle>()] {
      deferred_local_core_init_for_service(stop, core,
                                           {.retry_after_failure = std::chrono::hours(1),
                                            .peer_migrating_poll = std::chrono::hours(1)});
    });
    std::this_thread::sleep_for(300ms);  // into the loop's wait
    const auto asked = std::chrono::steady_clock::now();
    owner.request_stop();
    start.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    peer.reset();
    EXPECT_FALSE(fs::exists(db_path));

    ::unsetenv("CORVANE_SUPPORT_DIR");
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace corvane::service_library
