// Threads belong to an owner that joins them: the runtime's pools, a `BackgroundTasks` set or a
// `std::jthread` member. A thread is left detached only where joining it could hang its caller
// for good (a call abandoned on a hung device, share or peer after its time limit) and the
// thread holds everything it touches. This list names each file that still detaches a thread,
// how many times, and why; a new detached thread fails this test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "product_sources.hpp"

namespace corvane::detached_threads {
namespace {

namespace fs = std::filesystem;

struct DetachingFile {
  std::string_view file;  // relative to the source root
  int count;
  std::string_view why;
};

const std::vector<DetachingFile> kDetaching = {
    {"common/src/common/background_tasks.cpp", 1,
     "a task that drops the set's last holder cannot join itself, and has nothing left to run"},
    {"common/src/common/runtime.cpp", 1,
     "a runtime shut down from one of its own threads cannot join that thread"},
    {"connector-core/src/local_library/upkeep/library_health.cpp", 1,
     "a check body given up after its budget holds only its answer slot"},
    {"connector-core/src/local_library/reads/read_diagnostics.cpp", 1,
     "a count on a busy catalogue, given up after its limit; holds only its promise"},
    {"connector-core/src/local_library/scan_orchestration/scan_walk.cpp", 1,
     "a walk worker still in a hung directory read after its limit is given up; it holds its hand-off"},
    {"connector-core/src/local_library/sources/source_access_commands.cpp", 1,
     "an opendir on a share that may hang, given up after its limit; holds only its answer slot"},
    {"connector-core/src/local_library/sources/source_health.cpp", 1,
     "a source check on a share that may hang, given up after its limit, holds its pending record"},
    {"connector-core/src/local_output/exclusive_audio.cpp", 1,
     "a device open given up after its limit; an open that completes late closes the device itself"},
    {"connector-core/src/playback/play_attempts.cpp", 1,
     "an attempt still running after its cancel is given up; it holds its shared result and its wire"},
    {"connector-core/src/playback/play_file_probe.cpp", 1,
     "a probe of a file on a share that may hang, given up after its limit; holds its result slot and the state"},
    {"connector-core/src/playback/playback_resolve.cpp", 1,
     "a blocking probe given up after its limit; holds only its answer slot"},
    {"corvane-local/src/corvane-local/io.cpp", 1,
     "the bounded I/O threads: a call abandoned on a hung share may hold its thread for good"},
    {"corvane-local/src/corvane-local/jobs/drain_shutdown.cpp", 1,
     "the one place a drain gives a thread up: a worker, writer or monitor still in a hung read at the shutdown's deadline, a worker replaced past its I/O deadline, the threads of a dropped drain; each holds the drain's shared state"},
};

// Counts the threads a file detaches: a temporary `std::thread(...)` or a thread object (named
// after a thread, worker or joiner) followed by `.detach()`.
std::map<std::string, int> detached_threads_by_file() {
  static const std::regex detach(R"((\)|thread\w*|threads\[\w+\]|worker|joiner)\.detach\(\))");
  std::map<std::string, int> counts;
  product_sources::for_each_file([&](const fs::path& path) {
    if (path.extension() != ".cpp" && path.extension() != ".hpp") return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (std::regex_search(line, detach)) ++counts[product_sources::relative_name(path)];
    }
  });
  return counts;
}

TEST(DetachedThreads, EveryDetachedThreadIsListedWithWhy) {
  const auto found = detached_threads_by_file();
  std::ostringstream unlisted;
  for (const auto& [file, count] : found) {
    const auto listed = std::find_if(kDetaching.begin(), kDetaching.end(),
                                     [&](const DetachingFile& entry) { return entry.file == file; });
    const int allowed = listed == kDetaching.end() ? 0 : listed->count;
    if (count > allowed) unlisted << "\n  " << file << ": " << count << " detached, " << allowed << " listed";
  }
  EXPECT_TRUE(unlisted.str().empty()) << "threads detached without an owner or a reason:" << unlisted.str();
}

TEST(DetachedThreads, TheListNamesOnlyWhatStillDetaches) {
  const auto found = detached_threads_by_file();
  for (const DetachingFile& entry : kDetaching) {
    EXPECT_FALSE(entry.why.empty()) << entry.file;
    const auto it = found.find(std::string(entry.file));
    const int count = it == found.end() ? 0 : it->second;
    EXPECT_EQ(count, entry.count) << "the list is out of date for " << entry.file;
  }
}

}  // namespace
}  // namespace corvane::detached_threads
