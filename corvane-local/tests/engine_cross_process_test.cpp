#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/db/connection.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "support/engine_fixture.hpp"
#include "support/tag_fixtures.hpp"

namespace corvane::local {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::int64_t count(sqlite::Database& db, const std::string& sql_text) {
  auto value = db.query_one<std::int64_t>(sql_text);
  EXPECT_TRUE(value.ok()) << sql_text;
  return value.ok() ? *value : -1;
}

void queue_jobs(const Config& config, int n) {
  auto library = LocalLibrary::open(config);
  ASSERT_TRUE(library.ok());
  DbConnectionGuard db = library->connection();
  auto transaction = sqlite::Transaction::begin(*db);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(db->execute("INSERT INTO scan_jobs(file_path, job_type) VALUES (?1, 'hash_file')",
                            "/m/" + std::to_string(i))
                    .ok());
  }
  ASSERT_TRUE(transaction->commit().ok());
}

TEST(EngineCrossProcess, two_programs_claiming_from_one_catalogue_never_share_a_job) {
  TempDir dir;
  const Config config = testing::config_in(dir.path());
  queue_jobs(config, 300);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const auto out = dir.path() / ("claims" + std::to_string(c));
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto library = LocalLibrary::open(config);
      if (!library) ::_exit(2);
      std::ofstream file(out);
      while (true) {
        auto attempt = library->atomic_claim_auxiliary_job();
        if (!attempt) ::_exit(3);
        if (std::holds_alternative<jobs::Empty>(*attempt)) break;
        // Each program finishes what it claims: a claim left running when its program ends is
        // put back by the next engine to open.
        if (auto* got = std::get_if<jobs::Claimed>(&*attempt)) {
          file << got->job.id << "\n";
          DbConnectionGuard db = library->connection();
          if (!LocalLibrary::complete_job_on_connection(*db, got->job)) ::_exit(4);
        }
      }
      file.close();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<std::int64_t> claimed;
  for (int c = 0; c < 2; ++c) {
    std::ifstream in(dir.path() / ("claims" + std::to_string(c)));
    for (std::int64_t id; in >> id;) claimed.insert(id);
  }
  EXPECT_EQ(claimed.size(), 300u);
  EXPECT_EQ(std::set<std::int64_t>(claimed.begin(), claimed.end()).size(), 300u);
}

TEST(EngineCrossProcess, a_drain_killed_mid_run_keeps_committed_rows_and_continues_next_time) {
  TempDir dir;
  const Config config = testing::config_in(dir.path());
  const int kFiles = 400;
  std::int64_t folder = 0;
  {
    auto library = LocalLibrary::open(config);
    ASSERT_TRUE(library.ok());
    DbConnectionGuard db = library->connection();
    ASSERT_TRUE(db->execute("INSERT INTO folders(path, created_at, updated_at) VALUES ('/m', 'x', 'x')").ok());
    folder = db->last_insert_rowid();
    std::filesystem::create_directories(dir.path() / "music");
    for (int i = 0; i < kFiles; ++i) {
      const auto path = dir.path() / "music" / (std::to_string(i) + ".flac");
      std::ofstream(path) << std::string(4096, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(db->execute("INSERT INTO files(folder_id, absolute_path, path_key, relative_path, "
                              "file_name, extension, size_bytes, modified_at) "
                              "VALUES (?1, ?2, ?2, 'r', 'f', 'flac', 1, 'x')",
                              folder, path.string())
                      .ok());
      ASSERT_TRUE(db->execute("INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type) "
                              "VALUES (?1, ?2, ?3, 'hash_file')",
                              folder, db->last_insert_rowid(), path.string())
                      .ok());
    }
  }
  const pid_t child = ::fork();
  if (child == 0) {
    auto library = LocalLibrary::open(config);
    if (!library) ::_exit(2);
    while (true) {
      auto one = library->process_one_pending_auxiliary_job();
      if (!one || !*one) break;
    }
    ::_exit(0);
  }
  // Let it commit some jobs, then kill it without warning.
  auto reader = db::open_read_connection(config.db_path);
  ASSERT_TRUE(reader.ok());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count(*reader, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'") < 40 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::int64_t committed = count(*reader, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'");
  ASSERT_GE(committed, 40);
  reader->close();

  auto library = LocalLibrary::open(config);
  ASSERT_TRUE(library.ok()) << library.error().message;
  {
    auto check = library->read_connection()->query_one<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(*check, "ok");
  }
  EXPECT_GE(count(*library->read_connection(), "SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"),
            committed);
  ASSERT_TRUE(library->reclaim_running_jobs().ok());
  while (*library->process_one_pending_auxiliary_job()) {
  }
  EXPECT_EQ(count(*library->read_connection(), "SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"),
            kFiles);
  EXPECT_EQ(count(*library->read_connection(), "SELECT COUNT(*) FROM files WHERE content_hash IS NULL"), 0);
}

// Tag reads that take about a millisecond, as a real file's do: a claim then holds a few jobs
// at a time and they complete in several commits, so a program killed while reading holds
// claims; a first walk's batches take a while to read, so a program killed after the first has
// written it holds the next. Once a "hold" file stands in `hold_dir`, the next queued read stops
// where it is and says so with a "held" file: its claim stays held until the program is killed.
class PacedTagJobHandlers : public scanner::tags::TagJobHandlers {
 public:
  explicit PacedTagJobHandlers(std::filesystem::path hold_dir) : hold_dir_(std::move(hold_dir)) {}
  jobs::TagDecodeResult decode_read_tags_for_job(LocalLibrary& library, std::optional<std::int64_t> file_id,
                                                 const std::optional<std::string>& path) override {
    if (std::filesystem::exists(hold_dir_ / "hold")) {
      std::ofstream(hold_dir_ / "held").put('1');
      for (;;) std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(1ms);
    return TagJobHandlers::decode_read_tags_for_job(library, file_id, path);
  }
  jobs::TagDecodeResult decode_walked_file(LocalLibrary& library, const std::string& path) override {
    std::this_thread::sleep_for(1ms);
    return TagJobHandlers::decode_walked_file(library, path);
  }

 private:
  const std::filesystem::path hold_dir_;
};

// A scan killed three times (while its first walk writes files with their tags, then twice
// while the next walks' queued tag reads are read) and run again: each file is queued for one
// tag read however often it is walked, the claims a killed program held are put back when the
// engine opens, and the last run reads every file.
TEST(EngineCrossProcess, a_scan_killed_three_times_reads_each_file_once) {
  TempDir dir;
  const Config config = testing::config_in(dir.path());
  const auto music = dir.path() / "music";
  // Two and a half of a first walk's batches: the first kill lands after the first.
  constexpr int kFiles = 2500;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    testing::write_file(music / ("Album " + std::to_string(i / 10)) / ("track " + n + ".flac"),
                        testing::flac_file({"TITLE=Track " + n, "ARTIST=Artist", "ALBUM=Album " + std::to_string(i / 10)},
                                           44100));
  }
  std::int64_t folder = 0;
  {
    auto library = LocalLibrary::open(config);
    ASSERT_TRUE(library.ok());
    auto added = library->add_folder(music);
    ASSERT_TRUE(added.ok());
    folder = added->id;
  }
  const std::filesystem::path hold_dir = dir.path();
  const auto scan_and_read = [&config, &hold_dir, folder](LocalLibrary& library) -> bool {
    library.set_job_handlers(std::make_shared<PacedTagJobHandlers>(hold_dir));
    scanner::clear_scan_cancel(library.scan_session());
    if (!library.start_scan_for_orchestrator(folder, true)) return false;
    jobs::parallel_drain::ParallelScanDrainOptions options;
    return library.folder_by_id(folder).ok() &&
           jobs::parallel_drain::drain_read_tags_blocking(
               library, jobs::parallel_drain::parallel_drain_folder_ids({folder}), options, 120s, 30s)
               .ok();
  };
  auto reader = db::open_read_connection(config.db_path);
  ASSERT_TRUE(reader.ok());
  const auto read_tags = [&](const std::string& where) {
    return count(*reader, "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND " + where);
  };
  // Killed once the first walk has written its first batch (a batch is written whole), then once
  // half and once four fifths of the reads are done.
  const std::vector<std::string> kill_when = {"status = 'complete'", "status = 'complete'", "status = 'complete'"};
  const std::vector<std::int64_t> kill_at = {static_cast<std::int64_t>(scanner::walk_batch::kFirstWalkBatchFiles),
                                             kFiles / 2, 4 * kFiles / 5};
  std::int64_t running_at_last_kill = 0;
  for (std::size_t round = 0; round < kill_when.size(); ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto library = LocalLibrary::open(config);
      if (!library) ::_exit(2);
      ::_exit(scan_and_read(*library) ? 0 : 3);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_tags(kill_when[round]) < kill_at[round] && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    const bool last = round + 1 == kill_when.size();
    if (last) {
      // The last kill lands while a read holds its claim, however the reads and commits fall.
      std::ofstream(hold_dir / "hold").put('1');
      while (!std::filesystem::exists(hold_dir / "held") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (last) std::filesystem::remove(hold_dir / "hold");
    EXPECT_LE(read_tags("status = 'pending'") + read_tags("status = 'running'") + read_tags("status = 'complete'"),
              kFiles);
    if (round == 0) {
      EXPECT_LT(read_tags("status = 'complete'"), kFiles) << "the first kill should land before the walk's last batch";
      EXPECT_EQ(read_tags("status = 'complete'") % static_cast<std::int64_t>(scanner::walk_batch::kFirstWalkBatchFiles), 0)
          << "a batch was written in part";
    }
    running_at_last_kill = read_tags("status = 'running'");
  }
  EXPECT_GT(running_at_last_kill, 0);

  auto library = LocalLibrary::open(config);
  ASSERT_TRUE(library.ok()) << library.error().message;
  EXPECT_EQ(read_tags("status = 'running'"), 0);
  ASSERT_TRUE(scan_and_read(*library));
  EXPECT_EQ(read_tags("status = 'complete'"), kFiles);
  EXPECT_EQ(read_tags("1 = 1"), kFiles);
  EXPECT_EQ(count(*reader, "SELECT COUNT(DISTINCT file_id) FROM scan_jobs WHERE job_type = 'read_tags'"), kFiles);
}

}  // namespace
}  // namespace corvane::local
