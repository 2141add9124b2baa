// Process-wide mutable state lives in the objects each program builds (the shared state, the
// library's runtime, the sign-in state, the runtime's tasks, the scan session), not in
// function-local statics nor in variables at namespace scope. Lists name what is left: the few
// that are process-wide by nature, each with why; a header may publish (`extern`) only what a
// list names. A new static, a new namespace-scope variable or a new published one fails this test.

#include <unistd.h>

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
    {"connector-core/src/logging/tracing_bridge.cpp", "route",
     "the scan warning session the log bridge counts the tag reader's warnings in: the bridge is the process's "
     "subscriber, installed before any library exists, and the program hands it its library's session"},
    {"connector-core/src/logging/proxy_log.cpp", "mutex",
     "guards the log's beacon sink, which every thread writes through"},
    {"connector-core/src/logging/proxy_log.cpp", "sink",
     "the log's beacon sink: log lines come from every thread"},
    {"connector-core/src/logging/diagnostic_log.cpp", "instance",
     "the process's diagnostic log file; never destroyed, as threads and static destructors may still write at exit"},
    {"connector-core/src/ipc/relay_evidence.cpp", "log",
     "the relay evidence log (whether the process keeps it, and its file), a log sink like the diagnostic log"},
    {"connector-core/src/proxy/port_state.cpp", "state",
     "the stream-signing secret: set once at start, read-only after"},
    {"connector-core/src/remote/relay_token.cpp", "slot",
     "the relay token: minted once a process and never changed"},
    {"connector-core/src/local_library/enrichment/pacing.cpp", "state",
     "one request gap towards the metadata service for the whole process, by design, with the mirror failures that stretch it"},
    {"connector-core/src/state/web_state.cpp", "mutex",
     "keeps two changes of web_state.json, each a read-modify-write of the whole file, from losing one"},
    {"connector-core/src/local_library/sources/sources.cpp", "writers",
     "the process's writers of its one sources file: the in-process half of the file's lock (locked across "
     "programs by an flock that the thread's outermost writer takes, so every writer of the process takes this "
     "one lock), and the hash of what they last wrote, by which the file's watcher tells the process's own "
     "writes from another program's"},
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

// Namespace-scope variables that are process-wide by nature. A `thread_local` is each thread's
// own: no object the program builds could hold it for the thread.
const std::vector<KeptStatic> kKeptGlobals = {
    {"common/src/common/thread_name.cpp", "given_name", "thread_local: the calling thread's own name"},
    {"connector-core/src/logging/logging.cpp", "process_log",
     "the process's one log (its logger, its tag and its repeat filter): every thread writes through it, "
     "panicking threads and static destructors included"},
    {"connector-core/src/diagnostics/panic_hook.cpp", "hook",
     "the process's terminate and fatal-signal hook, with what its signal handler needs prepared: a signal "
     "handler reaches only static storage"},
    {"connector-core/src/diagnostics/panic_hook.cpp", "signal_scratch",
     "the fatal-signal handler's scratch space: static storage, as the handler may not allocate"},
    {"common/src/common/tracing.cpp", "g_max_level",
     "the log subscriber's level, checked inline by every log call on every thread before the process's "
     "one subscriber is reached"},
    {"corvane-local/src/corvane-local/io.cpp", "g_enclosing_limit",
     "thread_local: whether the calling thread already runs inside a bounded call"},
    {"corvane-local/src/corvane-local/thread_read_connection.cpp", "t_current",
     "thread_local: the read connection the calling thread lent itself for its current read"},
    {"corvane-local/src/corvane-local/jobs/parallel_drain.cpp", "t_worker_slot",
     "thread_local: the drain worker slot the calling thread runs in"},
    {"corvane-local/src/corvane-local/jobs/queue.cpp", "t_completed_ahead",
     "thread_local: the completions the calling thread's writer batch has made ahead"},
    {"corvane-local/src/corvane-local/scanner/resolve_path.cpp", "t_last_folder",
     "thread_local: the calling walk thread's last resolved folder"},
    {"corvane-local/src/corvane-local/scanner/resolve_path.cpp", "t_last_parent",
     "thread_local: the calling walk thread's last resolved parent folder"},
    {"corvane-local/src/corvane-local/db/wal_checkpointer.cpp", "DEFERRED_HARD_LIMIT",
     "thread_local: the log limit of the calling thread's innermost deferral of commit checkpoints"},
    {"connector-core/src/local_output/exclusive_macos_open.cpp", "OPEN_TRACE_START",
     "thread_local: the start instant of the open the calling thread traces"},
    {"connector-core/src/transport/transport_tasks.cpp", "current_core",
     "thread_local: which task runtime the calling thread works for, set by each worker thread itself"},
    {"connector-core/src/local_library/sources/sources.cpp", "lock_depth",
     "thread_local: how deep the calling thread holds the sources file's lock"},
    {"connector-core/src/local_library/scan_orchestration/scan_after_reply.cpp", "on_finishing_scan_thread",
     "thread_local: whether the calling thread is the one finishing a scan after its reply"},
    {"connector-core/src/state/device_files.cpp", "file_locks",
     "one lock per device settings file under the user's folder, so that two saves of a file never "
     "interleave: the files are one set for the whole process, saved by every state that names the folder, "
     "as web_state.json's lock is"},
    {"connector-core/src/transport/transport_session.cpp", "stored_token",
     "the transport session token, derived from the boot's random secret: minted once a process "
     "and read-only after, as the relay token is"},
};

struct FoundGlobal {
  std::string file;
  std::string name;
  int line = 0;
  bool published = false;  // an `extern` declaration in a header
};

// A declaration at namespace scope: at the start of its line (namespace bodies are not indented
// here), outside a raw string literal, and not a constant, a type, a function or an alias. Its
// name is the identifier before its initialiser.
std::vector<FoundGlobal> namespace_variables_in(const fs::path& path) {
  static const std::regex not_a_variable(
      R"(^(const\s|constexpr\s|static\s+const\s|static\s+constexpr\s|inline\s+const|inline\s+constexpr|using\s|typedef\s|template|struct\s|class\s|enum\s|union\s|namespace|extern\s+"C"|#|//|/\*|\*|\}|TEST|return|friend|[A-Z_]+\())");
  static const std::regex declaration(
      R"(^((extern|static|inline|thread_local)\s+)*[A-Za-z_][\w:<>,\s\*&]*?[\s\*&>]([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*(\{[^;]*\}|=[^;]*)?\s*;\s*(//.*)?$)");
  static const std::regex constant_type(R"(\bconst\b)");
  static const std::regex raw_open(R"lit(R"([^(\s]*)\()lit");
  const bool header = path.extension() == ".hpp" || path.extension() == ".h";
  std::vector<FoundGlobal> found;
  std::ifstream in(path);
  std::string line;
  std::string closing;  // the end of the raw string literal the line is inside
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view rest = line;
    if (!closing.empty()) {
      const auto at = rest.find(closing);
      if (at == std::string_view::npos) continue;
      rest = rest.substr(at + closing.size());
      closing.clear();
      continue;
    }
    while (true) {
      std::match_results<std::string_view::const_iterator> open;
      if (!std::regex_search(rest.begin(), rest.end(), open, raw_open)) break;
      const std::string end = ")" + open[1].str() + "\"";
      const auto from = static_cast<std::size_t>(open.position(0) + open.length(0));
      const auto at = rest.find(end, from);
      if (at == std::string_view::npos) {
        closing = end;
        break;
      }
      rest = rest.substr(at + end.size());
    }
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    if (std::regex_search(line, not_a_variable)) continue;
    std::smatch match;
    if (!std::regex_match(line, match, declaration)) continue;
    const std::string name = match[3];
    const std::string head = line.substr(0, line.find_first_of("={"));
    if (head.find('(') != std::string::npos) continue;
    const std::string type = head.substr(0, head.rfind(name));
    if (std::regex_search(type, constant_type) && type.find('*') == std::string::npos) continue;
    const bool published = line.rfind("extern", 0) == 0;
    if (published && !header) continue;
    found.push_back({relative_name(path), name, number, published});
  }
  return found;
}

std::vector<FoundGlobal> product_globals() {
  std::vector<FoundGlobal> all;
  product_sources::for_each_file([&](const fs::path& path) {
    const auto extension = path.extension();
    if (extension != ".cpp" && extension != ".hpp" && extension != ".h") return;
    auto found = namespace_variables_in(path);
    all.insert(all.end(), found.begin(), found.end());
  });
  return all;
}

bool kept_global(std::string_view file, std::string_view name) {
  return std::any_of(kKeptGlobals.begin(), kKeptGlobals.end(),
                     [&](const KeptStatic& kept) { return kept.file == file && kept.name == name; });
}

// A header's `extern` names its variable only: a kept entry of that name admits it.
bool listed_anywhere(std::string_view name) {
  return std::any_of(kKeptGlobals.begin(), kKeptGlobals.end(),
                     [&](const KeptStatic& kept) { return kept.name == name; });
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

// A sample source of this test run's own: two runs of the suite at once (two clones) would
// otherwise write and remove one file under each other.
fs::path sample_path(const std::string& name) {
  return fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
}

TEST(ProcessStatics, TheScanTellsStateFromConstantsAndFunctions) {
  const fs::path sample = sample_path("process_statics_sample.cpp");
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

TEST(ProcessGlobals, EveryNamespaceScopeVariableIsListedAndHeadersPublishOnlyListedOnes) {
  std::vector<std::string> unlisted;
  std::vector<std::string> published;
  std::size_t externs = 0;
  for (const FoundGlobal& found : product_globals()) {
    const std::string where = found.file + ":" + std::to_string(found.line) + " " + found.name;
    if (found.published) {
      ++externs;
      if (!listed_anywhere(found.name)) published.push_back(where);
    } else if (!kept_global(found.file, found.name)) {
      unlisted.push_back(where);
    }
  }
  std::ostringstream message;
  for (const auto& item : unlisted) message << "\n  " << item;
  EXPECT_TRUE(unlisted.empty()) << "namespace-scope variables that no object owns:" << message.str();
  std::ostringstream externs_text;
  for (const auto& item : published) externs_text << "\n  " << item;
  EXPECT_TRUE(published.empty()) << "header externs of variables no list names:" << externs_text.str();
  // A variable a header publishes is reached past whatever owns it: few, and fewer over time.
  EXPECT_LT(externs, 10u);
}

TEST(ProcessGlobals, TheListsNameOnlyVariablesThatExistAndTheKeptOnesStayShort) {
  const auto found = product_globals();
  const auto exists = [&](std::string_view file, std::string_view name) {
    return std::any_of(found.begin(), found.end(), [&](const FoundGlobal& f) {
      return !f.published && f.file == file && f.name == name;
    });
  };
  for (const KeptStatic& kept : kKeptGlobals) {
    EXPECT_FALSE(kept.why.empty()) << kept.file << " " << kept.name;
    EXPECT_TRUE(exists(kept.file, kept.name)) << "listed but gone: " << kept.file << " " << kept.name;
  }
  EXPECT_LT(kKeptGlobals.size(), 20u);
}

TEST(ProcessGlobals, TheScanTellsVariablesFromConstantsFunctionsAndStrings) {
  const fs::path source = sample_path("process_globals_sample.cpp");
  const fs::path header = sample_path("process_globals_sample.hpp");
  {
    std::ofstream out(source);
    out << "namespace corvane {\n"
           "std::atomic<bool> FLAG{false};\n"
           "std::atomic<std::int64_t> limit_ms{Timings{}.limit.count()};\n"
           "std::mutex guard;  // guards nothing\n"
           "thread_local int depth = 0;\n"
           "char buffer[48];\n"
           "static std::uint64_t counter = 0;\n"
           "extern std::atomic<bool> FLAG;\n"
           "const char* text = \"x\";\n"
           "const std::string kName = \"x\";\n"
           "constexpr int kLimit = 3;\n"
           "static constexpr std::string_view kTarget = \"t\";\n"
           "inline constexpr int kOther = 1;\n"
           "using Clock = std::chrono::steady_clock;\n"
           "struct Shape;\n"
           "Result<int> open(const std::string& path);\n"
           "void run();\n"
           "const char* kScript = R\"js(\n"
           "var hidden = 1;\n"
           ")js\";\n"
           "  int indented = 0;\n"
           "}  // namespace corvane\n";
  }
  {
    std::ofstream out(header);
    out << "extern std::atomic<std::uint64_t> PUBLISHED;\nextern \"C\" int c_function();\n";
  }
  std::vector<std::string> names;
  for (const auto& found : namespace_variables_in(source)) names.push_back(found.name);
  std::vector<std::string> externs;
  for (const auto& found : namespace_variables_in(header)) {
    if (found.published) externs.push_back(found.name);
  }
  fs::remove(source);
  fs::remove(header);
  EXPECT_EQ(names, (std::vector<std::string>{"FLAG", "limit_ms", "guard", "depth", "buffer", "counter"}));
  EXPECT_EQ(externs, (std::vector<std::string>{"PUBLISHED"}));
}

}  // namespace
}  // namespace corvane::process_statics
