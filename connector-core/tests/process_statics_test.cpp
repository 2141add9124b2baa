// Process-wide mutable state lives in the objects each program builds (the shared state, the
// library's runtime, the sign-in state, the runtime's tasks), not in function-local statics.
// One list names the statics left: the few that are process-wide by nature, each with why. A new
// static fails this test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "product_sources.hpp"

namespace corvane::process_statics {
namespace {

namespace fs = std::filesystem;

using product_sources::relative_name;

struct KeptStatic {
  std::string_view file;  // relative to the source root
  std::string_view name;
  std::string_view why;
};

// Process-wide by nature.
const std::vector<KeptStatic> kKept = {
    {"common/src/common/thread_name.cpp", "counter",
     "numbers the threads of the process for their names: one sequence a process"},
    {"common/src/common/runtime.cpp", "current_worker_of",
     "a thread_local: which runtime the calling thread works for, set by each worker thread itself"},
    {"common/src/common/http_kept_connections.cpp", "connections",
     "the HTTP client's idle kept connections, one per peer, as libcurl's connection cache is: they outlive the "
     "clients built per call that opened them; bounded, and each is checked before a request goes on it"},
    {"common/src/common/tracing.cpp", "instance",
     "the process's log subscriber: every thread logs through it, static destructors included"},
    {"corvane-local/src/corvane-local/io.cpp", "threads",
     "never destroyed: a bounded I/O call abandoned on a hung share may still use its thread at exit"},
    {"connector-core/src/logging/tracing_bridge.cpp", "once",
     "installs the log bridge and its event filter once a process"},
    {"connector-core/src/logging/proxy_log.cpp", "mutex",
     "guards the log's beacon sink, which every thread writes through"},
    {"connector-core/src/logging/proxy_log.cpp", "sink",
     "the log's beacon sink: log lines come from every thread"},
    {"connector-core/src/logging/diagnostic_log.cpp", "instance",
     "the process's diagnostic log file; never destroyed, as threads and static destructors may still write at exit"},
    {"connector-core/src/ipc/relay_evidence.cpp", "file",
     "the relay evidence log's file, a log sink like the diagnostic log"},
    {"connector-core/src/proxy/port_state.cpp", "state",
     "the stream-signing secret: set once at start, read-only after"},
    {"connector-core/src/remote/relay_token.cpp", "slot",
     "the relay token: minted once a process and never changed"},
    {"connector-core/src/local_library/enrichment/pacing.cpp", "state",
     "one request gap towards the metadata service for the whole process, by design, with the mirror failures that stretch it"},
    {"connector-core/src/state/web_state.cpp", "mutex",
     "keeps two changes of web_state.json, each a read-modify-write of the whole file, from losing one"},
    {"connector-core/src/local_library/sources/sources.cpp", "writers",
     "the in-process half of the sources file's lock: one file a process, locked across programs by an flock "
     "that the thread's outermost writer takes, so every writer of the process takes this one lock"},
    {"connector-core/src/diagnostics/startup_timing.cpp", "table",
     "the process's start-up phases since its one zero point: filled by the log bridge, which is installed at "
     "the log's start before any program object exists and hears the engine's events on every thread; never "
     "destroyed, as those threads may still log at exit"},
    {"connector-core/src/local_output/exclusive_fleet_metrics.cpp", "map",
     "the process's count of failed exclusive starts per device, read by every fleet snapshot"},
    {"connector-core/src/diagnostics/process_exit.cpp", "record",
     "why this process ends: written by exit paths that run before the service's runtime exists (a duplicate "
     "service exits) or after it is gone (the service's normal shutdown), read by the fleet meta line; never destroyed"},
};

struct FoundStatic {
  std::string file;
  std::string name;
  int line = 0;
};

// A declaration inside a function body: indented, `static`, and not a constant, a member
// function or an assertion. Its name is the last identifier before its initialiser.
std::vector<FoundStatic> mutable_locals_in(const fs::path& path) {
  static const std::regex declaration(R"(^\s+static\s+(.*)$)");
  static const std::regex not_state(
      R"(^(const\s|constexpr\s|inline\s|_cast|_assert)|^[A-Za-z_:<>,\s\*&]+\s+[a-z_]\w*\([^)]*\)\s*(const)?\s*(noexcept)?\s*(\{.*)?;?\s*$)");
  static const std::regex last_identifier(R"(([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*$)");
  std::vector<FoundStatic> found;
  std::ifstream in(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::smatch match;
    if (!std::regex_match(line, match, declaration)) continue;
    const std::string rest = match[1];
    if (std::regex_search(rest, not_state)) continue;
    const std::string declarator = rest.substr(0, rest.find_first_of("={;("));
    std::smatch name;
    if (!std::regex_search(declarator, name, last_identifier)) continue;
    found.push_back({relative_name(path), name[1], number});
  }
  return found;
}

std::vector<FoundStatic> product_statics() {
  std::vector<FoundStatic> all;
  product_sources::for_each_file([&](const fs::path& path) {
    if (path.extension() != ".cpp") return;
    auto found = mutable_locals_in(path);
    all.insert(all.end(), found.begin(), found.end());
  });
  return all;
}

TEST(ProcessStatics, EveryMutableFunctionLocalStaticIsListedWithItsReason) {
  std::vector<std::string> unlisted;
  for (const FoundStatic& found : product_statics()) {
    const bool listed = std::any_of(kKept.begin(), kKept.end(),
                                    [&](const KeptStatic& kept) {
                                      return kept.file == found.file && kept.name == found.name;
                                    });
    if (!listed) unlisted.push_back(found.file + ":" + std::to_string(found.line) + " " + found.name);
  }
  std::ostringstream message;
  for (const auto& item : unlisted) message << "\n  " << item;
  EXPECT_TRUE(unlisted.empty()) << "function-local statics that no object owns:" << message.str();
}

TEST(ProcessStatics, TheListNamesOnlyStaticsThatExistAndStaysShort) {
  const auto found = product_statics();
  for (const KeptStatic& kept : kKept) {
    EXPECT_FALSE(kept.why.empty()) << kept.file << " " << kept.name;
    const bool exists = std::any_of(found.begin(), found.end(), [&](const FoundStatic& f) {
      return f.file == kept.file && f.name == kept.name;
    });
    EXPECT_TRUE(exists) << "listed but gone: " << kept.file << " " << kept.name;
  }
  EXPECT_LT(kKept.size(), 20u);
}

TEST(ProcessStatics, TheScanTellsStateFromConstantsAndFunctions) {
  const fs::path sample = fs::temp_directory_path() / "process_statics_sample.cpp";
  {
    std::ofstream out(sample);
    out << "int f() {\n"
           "  static std::mutex mutex;\n"
           "  static PoisonMutex<std::optional<std::string>> slot;\n"
           "  static RefreshSlot* const held = new RefreshSlot();\n"
           "  static std::atomic<bool> latched{false};\n"
           "  static const std::regex pattern(\"x\");\n"
           "  static constexpr int kLimit = 3;\n"
           "  static_assert(true);\n"
           "  return static_cast<int>(1);\n"
           "}\n"
           "struct S {\n"
           "  static Result<int> open(const std::string& path);\n"
           "  static void reset() {\n"
           "};\n";
  }
  std::vector<std::string> names;
  for (const auto& found : mutable_locals_in(sample)) names.push_back(found.name);
  fs::remove(sample);
  EXPECT_EQ(names, (std::vector<std::string>{"mutex", "slot", "held", "latched"}));
}

}  // namespace
}  // namespace corvane::process_statics
