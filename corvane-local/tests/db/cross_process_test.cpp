#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/lock_liveness.hpp"
#include "corvane-local/db/migrate.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "support/test_support.hpp"

namespace corvane::local::db {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::TempDir;

// A forked child that runs `body`, tells the parent through a pipe once it reached the point
// of interest, and stays until killed or done.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int ready = fds[1];
      const int code = body([ready](char message) { (void)::write(ready, &message, 1); });
      ::_exit(code);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(read_fd_);
  }
  char next_message() {
    char message = 0;
    return ::read(read_fd_, &message, 1) == 1 ? message : '\0';
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(LockLiveness, holder_pid_text_and_process_liveness) {
  using lock_liveness::parse_holder_pid;
  EXPECT_EQ(parse_holder_pid("  4242  \r\n"), 4242u);
  EXPECT_EQ(parse_holder_pid("4242\nother"), 4242u);
  EXPECT_EQ(parse_holder_pid("+7\n"), 7u);
  for (const char* none : {"0\n", "abc\n", "-5\n", "4294967296\n", ""}) {
    EXPECT_EQ(parse_holder_pid(none), std::nullopt) << none;
  }
  EXPECT_FALSE(lock_liveness::is_pid_alive(0));
  EXPECT_TRUE(lock_liveness::is_pid_alive(static_cast<std::uint32_t>(::getpid())));
  // Process 1 exists but may not be signalled by this user: alive all the same.
  EXPECT_TRUE(lock_liveness::is_pid_alive(1));
  Child gone([](auto) { return 0; });
  const auto pid = static_cast<std::uint32_t>(gone.pid());
  gone.wait();
  EXPECT_FALSE(lock_liveness::is_pid_alive(pid));
}

TEST(MigrationLock, second_process_waits_and_takes_over_from_a_killed_holder) {
  TempDir dir;
  EventRecorder events;
  Child holder([&](auto ready) {
    auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db());
    if (!lock) return 1;
    ready('L');
    ::pause();
    return 0;
  });
  ASSERT_EQ(holder.next_message(), 'L');
  const auto lock_path = migration_lock::lock_file_path(dir.db());
  EXPECT_EQ(lock_liveness::read_lock_holder_pid(lock_path), static_cast<std::uint32_t>(holder.pid()));
  EXPECT_EQ(mode_of(lock_path), 0600u);
  EXPECT_EQ(mode_of(lock_path.parent_path()), 0700u);
  EXPECT_TRUE(*migration_lock::DbMigrationLock::is_peer_migrating(dir.db()));
  EXPECT_FALSE(migration_lock::DbMigrationLock::acquire_exclusive(dir.db(), 200ms).ok());
  EXPECT_FALSE(migration_lock::DbMigrationLock::wait_for_peer_migrations(dir.db(), 100ms).ok());

  const auto holder_pid = static_cast<std::uint32_t>(holder.pid());
  holder.kill_hard();
  ASSERT_TRUE(std::filesystem::exists(lock_path)) << "a killed holder leaves its file behind";
  const auto started = std::chrono::steady_clock::now();
  {
    auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db());
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(*migration_lock::DbMigrationLock::is_peer_migrating(dir.db()))
        << "another descriptor of this process counts as a holder";
    // The break is told in three steps, in this order, each naming the killed holder.
    std::vector<std::string> told;
    for (const auto& event : events.events()) {
      if (event.target != "corvane_local::lock_beacon") continue;
      const bool breaking = event.message.find("action=stale_break") != std::string::npos ||
                            event.message.rfind("scan_lock_stale_broken", 0) == 0;
      if (!breaking) continue;
      EXPECT_EQ(event.field("holder_pid"), "Some(" + std::to_string(holder_pid) + ")") << event.message;
      told.push_back(event.message.rfind("scan_lock_", 0) == 0 ? "scan_lock_stale_broken"
                                                                : event.field("action") + " " + event.field("reason"));
    }
    EXPECT_EQ(told, (std::vector<std::string>{"stale_break_attempt stale migrate.lock — holder PID dead",
                                              "scan_lock_stale_broken",
                                              "stale_break stale migrate.lock — holder PID dead — removed"}));
  }
  EXPECT_TRUE(std::filesystem::exists(lock_path)) << "lock files are never deleted";
  EXPECT_EQ(lock_liveness::read_lock_holder_pid(lock_path), std::nullopt);
  EXPECT_FALSE(*migration_lock::DbMigrationLock::is_peer_migrating(dir.db()));
  EXPECT_TRUE(migration_lock::DbMigrationLock::wait_for_peer_migrations(dir.db(), 0ms).ok());
}

TEST(MigrationLock, wedged_live_holder_is_asked_to_abort_but_keeps_its_lock) {
  TempDir dir;
  Child holder([&](auto ready) {
    auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db());
    if (!lock) return 1;
    auto state = migration_state::begin_migration_run(dir.db());
    state.heartbeat_at = time::rfc3339_utc_millis(time::system_clock().now_system() - 601s);
    if (!migration_state::write_state(dir.db(), state)) return 2;
    ready('L');
    ::pause();
    return 0;
  });
  ASSERT_EQ(holder.next_message(), 'L');
  EXPECT_TRUE(*migration_lock::DbMigrationLock::is_peer_migrating(dir.db()));
  auto state = migration_state::read_state(dir.db());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, migration_state::MigrationRunStatus::Aborted);
  EXPECT_EQ(state->abort_reason, "migration heartbeat stale — holder alive but wedged");
  EXPECT_TRUE(*migration_lock::DbMigrationLock::is_peer_migrating(dir.db()));
}

TEST(MigrationLock, a_live_holder_with_a_fresh_or_no_state_is_never_treated_as_hung) {
  TempDir dir;
  Child holder([&](auto ready) {
    auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db());
    if (!lock) return 1;
    ready('L');
    ::pause();
    return 0;
  });
  ASSERT_EQ(holder.next_message(), 'L');
  EXPECT_FALSE(migration_lock::request_abort_of_hung_holder(dir.db()));
  migration_state::begin_migration_run(dir.db());
  EXPECT_FALSE(migration_lock::request_abort_of_hung_holder(dir.db()));
  EXPECT_EQ(migration_state::read_state(dir.db())->status,
            migration_state::MigrationRunStatus::InProgress);
}

TEST(ScanLock, held_scan_is_active_and_release_leaves_an_empty_file) {
  TempDir dir;
  EXPECT_FALSE(*scan_lock::DbScanLock::is_scan_active(dir.db()));
  EXPECT_FALSE(std::filesystem::exists(scan_lock::lock_file_path(dir.db())));
  EventRecorder events;
  {
    Child scanner([&](auto ready) {
      auto lock = scan_lock::DbScanLock::acquire_exclusive(dir.db());
      if (!lock) return 1;
      ready('S');
      ::pause();
      return 0;
    });
    ASSERT_EQ(scanner.next_message(), 'S');
    EXPECT_TRUE(*scan_lock::DbScanLock::is_scan_active(dir.db()));
    EXPECT_FALSE(scan_lock::DbScanLock::acquire_exclusive(dir.db(), 150ms).ok());
  }
  EXPECT_FALSE(*scan_lock::DbScanLock::is_scan_active(dir.db()));
  {
    auto lock = scan_lock::DbScanLock::acquire_exclusive(dir.db(), 0ms);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(*scan_lock::DbScanLock::is_scan_active(dir.db()));
  }
  const auto releases = events.with_message_prefix("[lock-beacon] lock=scan-lock action=clean_release");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].field("reason"), "scan complete — lock released");
  EXPECT_EQ(std::filesystem::file_size(scan_lock::lock_file_path(dir.db())), 0u);
}

TEST(ScanLock, a_look_at_the_lock_in_flight_is_no_scan_to_another_look) {
  TempDir dir;
  ASSERT_TRUE(scan_lock::DbScanLock::acquire_exclusive(dir.db(), 0ms).ok());  // leaves the file behind
  Child looker([&](auto ready) {
    auto looked = scan_lock::DbScanLock::is_scan_active(dir.db(), [&] {
      ready('L');
      ::pause();
    });
    return looked.ok() ? 0 : 1;
  });
  ASSERT_EQ(looker.next_message(), 'L');
  auto beside = scan_lock::DbScanLock::is_scan_active(dir.db());
  ASSERT_TRUE(beside.ok()) << beside.error().message;
  EXPECT_FALSE(*beside) << "a process looking at the scan lock was read as scanning";
}

TEST(MigrationLock, a_look_at_the_lock_in_flight_is_no_migration_to_another_look) {
  TempDir dir;
  ASSERT_TRUE(migration_lock::DbMigrationLock::acquire_exclusive(dir.db(), 0ms).ok());  // leaves the file behind
  Child looker([&](auto ready) {
    auto looked = migration_lock::DbMigrationLock::is_peer_migrating(dir.db(), [&] {
      ready('L');
      ::pause();
    });
    return looked.ok() ? 0 : 1;
  });
  ASSERT_EQ(looker.next_message(), 'L');
  auto beside = migration_lock::DbMigrationLock::is_peer_migrating(dir.db());
  ASSERT_TRUE(beside.ok()) << beside.error().message;
  EXPECT_FALSE(*beside) << "a process looking at the migration lock was read as migrating";
  const Status waited = migration_lock::DbMigrationLock::wait_for_peer_migrations(dir.db(), 0ms);
  EXPECT_TRUE(waited.ok()) << waited.error().message;
}

TEST(MigrationState, budget_attempts_and_file_format) {
  TempDir dir;
  std::filesystem::create_directories(dir.db().parent_path());
  EXPECT_EQ(migration_state::watchdog_timeout_secs_for(dir.db()), 1200u);
  for (const auto& [size, budget] : {std::pair<std::uintmax_t, std::uint64_t>{3ull << 29, 1200},
                                     {2ull << 30, 1500}, {3ull << 30, 1800}}) {
    { std::ofstream touch(dir.db()); }
    std::filesystem::resize_file(dir.db(), size);
    EXPECT_EQ(migration_state::watchdog_timeout_secs_for(dir.db()), budget) << size;
  }
  std::filesystem::remove(dir.db());

  auto first = migration_state::begin_migration_run(dir.db());
  EXPECT_EQ(first.attempt, 1u);
  EXPECT_EQ(first.db_bytes, std::nullopt);
  EXPECT_EQ(mode_of(migration_state::state_file_path(dir.db())), 0600u);
  migration_state::mark_timed_out(dir.db(), "016_x", "migration:016_x:watchdog");
  EXPECT_EQ(migration_state::read_state(dir.db())->abort_reason, "migration watchdog exceeded 1200s");
  EXPECT_EQ(migration_state::begin_migration_run(dir.db()).attempt, 2u);

  const std::string text = *fs::read_file(migration_state::state_file_path(dir.db()));
  EXPECT_EQ(text.rfind("{\n  \"status\": \"in_progress\",\n  \"phase\": \"migration:boot\",\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto with_extra = migration_state::parse_state(
      text.substr(0, text.size() - 1) + ",\n  \"future_key\": 1\n}");
  ASSERT_TRUE(with_extra.has_value());
  EXPECT_EQ(with_extra->attempt, 2u);
  std::string without_attempt = text;
  without_attempt.replace(without_attempt.find("\"attempt\""), 9, "\"attempts\"");
  EXPECT_EQ(migration_state::parse_state(without_attempt), std::nullopt);
  std::string twice = text.substr(0, text.size() - 1) + ",\n  \"attempt\": 3\n}";
  EXPECT_EQ(migration_state::parse_state(twice), std::nullopt);

  migration_state::mark_completed(dir.db());
  EXPECT_FALSE(std::filesystem::exists(migration_state::state_file_path(dir.db())));
}

TEST(MigrationState, boot_decision_after_a_dead_or_live_holder) {
  TempDir dir;
  Child gone([](auto) { return 0; });
  const auto dead_pid = static_cast<std::uint32_t>(gone.pid());
  gone.wait();

  auto state = migration_state::begin_migration_run(dir.db());
  state.pid = dead_pid;
  ASSERT_TRUE(migration_state::write_state(dir.db(), state).ok());
  auto outcome = migration_state::prepare_migration_boot(dir.db());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<migration_state::Resume>(*outcome));
  EXPECT_EQ(std::get<migration_state::Resume>(*outcome).attempt, 1u);
  EXPECT_EQ(migration_state::read_state(dir.db())->abort_reason, "previous migration holder PID dead");

  state = migration_state::begin_migration_run(dir.db());
  EXPECT_EQ(state.attempt, 2u);
  migration_state::touch_phase(dir.db(), "016_x", "migration:016_x:start");
  migration_state::mark_aborted(dir.db(), "boom");
  outcome = migration_state::prepare_migration_boot(dir.db());
  ASSERT_TRUE(std::holds_alternative<migration_state::Exhausted>(*outcome));
  EXPECT_EQ(std::get<migration_state::Exhausted>(*outcome).reason, "boom");

  state = migration_state::begin_migration_run(dir.db());
  state.status = migration_state::MigrationRunStatus::InProgress;
  state.heartbeat_at = time::rfc3339_utc_millis(time::system_clock().now_system() - 30s);
  ASSERT_TRUE(migration_state::write_state(dir.db(), state).ok());
  EXPECT_EQ(migration_state::prepare_migration_boot(dir.db()), std::nullopt);
  EXPECT_EQ(migration_state::read_state(dir.db()), state);
}

TEST(CatalogueAcrossProcesses, two_processes_opening_at_once_migrate_exactly_once) {
  TempDir dir;
  const auto open_and_migrate = [&](auto ready) {
    auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db());
    if (!lock) return 100;
    auto db = open_connection(dir.db());
    if (!db) return 101;
    auto applied = migrate::run_migrations_inner(*db, dir.db());
    if (!applied) return 102;
    ready(static_cast<char>(*applied));
    return 0;
  };
  Child first(open_and_migrate);
  Child second(open_and_migrate);
  const int a = first.next_message();
  const int b = second.next_message();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(a + b, static_cast<int>(migrate::migrations().size()));
  EXPECT_TRUE(a == 0 || b == 0);
}

// Holds the migration of the albums rebuild open until the process is killed.
struct BlockingRepairs : migrate::CatalogRepairs {
  std::function<void()> on_refresh;
  Result<std::uint32_t> repair_va_misfiled_albums(sqlite::Database&) override { return 0u; }
  Status refresh_album_media_class_identity_keys(sqlite::Database&, std::string_view) override {
    on_refresh();
    return {};
  }
  Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database&) override { return 0u; }
  Result<migrate::FragmentRepairReport> repair_identity_fragments(sqlite::Database&,
                                                                  std::string_view) override {
    return migrate::FragmentRepairReport{};
  }
};

TEST(CatalogueAcrossProcesses, migration_killed_half_way_leaves_a_sound_catalogue_that_resumes) {
  TempDir dir;
  {
    auto db = open_connection(dir.db());
    ASSERT_TRUE(db.ok());
    // Committed data from an earlier version: the first schema with one album in it.
    ASSERT_TRUE(db->exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT "
                         "NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))")
                    .ok());
    ASSERT_TRUE(db->exec(migrate::migrations()[0].sql).ok());
    ASSERT_TRUE(db->exec("INSERT INTO schema_migrations(version) VALUES ('001_schema');"
                         "INSERT INTO albums(id, title, sort_title) VALUES (5, 'Kept', 'kept');")
                    .ok());
  }
  Child migrator([&](auto ready) {
    auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db());
    if (!lock) return 1;
    migration_state::begin_migration_run(dir.db());
    auto db = open_connection(dir.db());
    if (!db) return 2;
    BlockingRepairs repairs;
    repairs.on_refresh = [&] {
      ready('M');
      ::pause();
    };
    (void)migrate::run_migrations_inner(*db, dir.db(), &repairs);
    return 3;
  });
  ASSERT_EQ(migrator.next_message(), 'M');
  migrator.kill_hard();

  auto lock = migration_lock::DbMigrationLock::acquire_exclusive(dir.db(), 1s);
  ASSERT_TRUE(lock.ok()) << "the killed migrator's lock is free at once";
  auto boot = migration_state::prepare_migration_boot(dir.db());
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(std::get<migration_state::Resume>(*boot).version, "015_album_media_class_identity");

  auto db = open_connection(dir.db());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db->query_one<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 14);
  EXPECT_EQ(*db->query_one<std::int64_t>(
                "SELECT COUNT(*) FROM pragma_index_list('albums') WHERE \"unique\" = 1"),
            1)
      << "the interrupted rebuild left nothing behind";
  BlockingRepairs repairs;
  repairs.on_refresh = [] {};
  auto resumed = migrate::run_migrations_inner(*db, dir.db(), &repairs);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  EXPECT_EQ(*resumed, migrate::migrations().size() - 14);
  EXPECT_EQ(*db->query_one<std::string>("SELECT title FROM albums WHERE id = 5"), "Kept");
  EXPECT_EQ(*db->query_one<std::string>("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace corvane::local::db
