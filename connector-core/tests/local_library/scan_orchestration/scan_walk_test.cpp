// The per-source walk of a scan run: the tags of a source's files are read while its walk goes
// on, and the folder still announces its sweep once, when its walk is over.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tracing.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/sources/source_canonicalize.hpp"
#include "local_library/sources/sources.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_core_adapter {
namespace {

namespace fs = std::filesystem;
using local_core_test::MusicTreeTest;

constexpr std::string_view kSweepAnnouncement =
    "folder materialize gate: pending read_tags reached zero — deferring to chunked sweep";

// Records the engine's events in order, and holds the walk before its second full batch until
// tags of files from its first batch have been read (or a bound passes).
class WalkWatcher final : public tracing::Subscriber {
 public:
  explicit WalkWatcher(LocalCoreHandle& core) : core_(core) {}
  void on_event(const tracing::Event& event) override {
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(event.message);
      hold = event.message == "walk: committing full batch" && ++full_batches_ == 2;
    }
    if (hold) held_until_tags_were_read_ = wait_for_read_tags();
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool held_until_tags_were_read() const { return held_until_tags_were_read_; }

 private:
  bool wait_for_read_tags() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto engine = local_core(core_);
      if (engine) {
        auto reader = (*engine)->read_connection();
        auto read = reader->query_one<std::int64_t>(
            "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'complete'");
        if (read && *read > 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> messages_;  // guarded by mutex_
  int full_batches_ = 0;               // guarded by mutex_
  LocalCoreHandle& core_;
  std::atomic<bool> held_until_tags_were_read_{false};
};

using ScanWalkTest = MusicTreeTest;

TEST_F(ScanWalkTest, tags_are_read_beside_the_walk_and_the_sweep_is_announced_once_after_it) {
  // Two full walk batches (a first walk's size) and a hundred files more, ten files a folder (a
  // first walk's batch ends with a whole folder): the walk commits tag reads well before its end.
  constexpr int kFiles = 2 * static_cast<int>(local::scanner::walk_batch::kFirstWalkBatchFiles) + 100;
  make_sources({"big"});
  const fs::path source(source_path("big"));
  const fs::path first = source / "Album big" / "1.flac";
  for (int n = 2; n <= kFiles; ++n) {
    const fs::path folder = source / ("Album big " + std::to_string(n / 10));
    fs::create_directories(folder);
    fs::copy_file(first, folder / (std::to_string(n) + ".flac"));
  }
  auto watcher = std::make_shared<WalkWatcher>(core());
  {
    tracing::ScopedSubscriber recording(watcher);
    scan({"big"});
  }
  EXPECT_TRUE(watcher->held_until_tags_were_read());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'complete'"), kFiles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);

  const std::vector<std::string> messages = watcher->messages();
  std::vector<std::size_t> announced;
  std::size_t walk_finished = messages.size();
  for (std::size_t at = 0; at < messages.size(); ++at) {
    if (messages[at] == kSweepAnnouncement) announced.push_back(at);
    if (messages[at] == "walk: finished" && walk_finished == messages.size()) walk_finished = at;
  }
  ASSERT_LT(walk_finished, messages.size());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_GT(announced.front(), walk_finished);
}

// A source whose walk finds no file while the catalogue holds files for it (a share mounted
// empty) is left out of the scan: no walk outcome is recorded for it and its files stay.
TEST_F(ScanWalkTest, a_populated_source_whose_walk_finds_no_file_is_left_out_with_its_files_kept) {
  make_sources({"nas", "home"}, 2);
  scan({"nas", "home"});
  ASSERT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'present'"), 4);
  const auto outcome_of = [](const std::string& id) {
    auto listed = sources::read_sources_json();
    EXPECT_TRUE(listed);
    for (const auto& source : listed ? *listed : std::vector<sources::LibrarySource>{}) {
      if (source.id == id) return source.last_walk_outcome.value_or("none");
    }
    return std::string("no source");
  };
  const std::string walked = outcome_of("nas");
  fs::remove_all(fs::path(source_path("nas")) / "Album nas");
  age_forward(source_path("nas"));
  auto reply = local_library::commands::execute_local_library_scan(
      core_, {{"nas", source_path("nas"), std::nullopt}, {"home", source_path("home"), std::nullopt}}, false);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), std::chrono::seconds(60)));
  EXPECT_EQ(outcome_of("nas"), walked);
  EXPECT_EQ((*reply)["total_tracks"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'present'"), 4);
}

// A scan started while its source is still resolved for the playback jail walks nothing until
// that source has settled; a source not being resolved holds nothing.
TEST_F(ScanWalkTest, a_scan_waits_until_its_sources_have_settled_their_canonical_folder) {
  namespace canon = local_library::source_canonicalize;
  make_sources({"a"}, 2);
  canon::register_source_ids(core().source_canon, {"a"});
  canon::set_source_phase(core().source_canon, "a", canon::SourceCanonPhase::Canonicalizing);
  const auto log = discovery_test::watch_text_log();
  auto scanned = std::async(std::launch::async, [&] {
    return local_library::commands::execute_local_library_scan(core_, {{"a", source_path("a"), std::nullopt}}, false);
  });
  // Settled on every way out, so that a failed check does not leave the scan waiting.
  struct Settle {
    canon::SourceCanonPhases& phases;
    ~Settle() { canon::set_source_phase(phases, "a", canon::SourceCanonPhase::Ready); }
  };
  std::optional<Settle> settle;
  settle.emplace(core().source_canon);
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = !log.lines_with("[library] scan waits for source canonicalize ids=a").empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << "the scan did not wait for its source";
  EXPECT_TRUE(sink().payloads_of("local-core:scan-progress").empty()) << "the scan walked an unsettled source";
  settle.reset();
  auto reply = scanned.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["total_tracks"], 2);
  EXPECT_FALSE(sink().payloads_of("local-core:scan-progress").empty());
}

}  // namespace
}  // namespace corvane::local_core_adapter
