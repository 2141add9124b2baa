// Dependencies point one way: a folder of the core includes only folders at its own level or
// below (of the play folders, only those before it in their order), the proxy's internals stay
// inside proxy/, and each library includes only the libraries it stands on. Today's exceptions
// are listed in layering_exceptions.txt; the list may shrink, never grow.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::layering {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = CORVANE_SOURCE_ROOT;
const fs::path kCoreSources = fs::weakly_canonical(kSourceRoot / "connector-core/src");
const fs::path kExceptionsFile = kSourceRoot / "connector-core/tests/layering_exceptions.txt";

// Bottom first. Folders of one level may include each other.
const std::map<std::string, int, std::less<>> kLevels = {
    {"state", 0},     {"logging", 0},   {"diagnostics", 0}, {"ipc", 0},       {"net", 0},
    {"model", 0},
    {"audio", 1},     {"local_output", 2}, {"upnp", 2},      {"proxy", 3},       {"registry", 4}, {"discovery", 5},
    {"renderers", 6}, {"playback", 7},  {"transport", 7},   {"advance", 7},
    {"remote", 8},
    {"local_library", 3}, {"covers", 3},
    {"service_control", 4},
    {"ui_bundle", 5}, {"auth", 5},
    {"fleet", 8},
};

// The play folders share a level and a library, and are ordered within it, bottom first: the
// play road, the transport side built on it, the track advance built on both. A lower one
// reaches a higher one only through the interfaces it declares itself.
const std::map<std::string, int, std::less<>> kPlayFolderOrder = {{"playback", 0}, {"transport", 1}, {"advance", 2}};

// What the rest of the program may use of the proxy: starting it, asking for its port, the
// streams it serves for the play roads, and the fetch watch of the streams it serves to network
// renderers (the play road reads it, the application installs its neighbours).
const std::set<std::string, std::less<>> kProxyPublicHeaders = {"proxy/listener.hpp", "proxy/port_state.hpp",
                                                                 "proxy/streams.hpp",
                                                                 "proxy/network_session_watch.hpp"};

struct Include {
  std::string from;  // the including file, relative to its library's source folder
  std::string to;    // the included header as written
};

struct Violation {
  std::string edge;  // "from -> to", as the exceptions file lists it
  std::string reason;
};

std::string folder_of(std::string_view path) {
  const auto slash = path.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool is_source_file(const fs::path& path) {
  const auto extension = path.extension();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".c";
}

std::vector<std::string> quoted_includes(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> found;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) found.push_back(match[1]);
  }
  return found;
}

// The header a quoted include names, relative to the core's sources, when it is one of theirs;
// found as the compiler finds it: beside the including file first.
std::optional<std::string> core_header(const fs::path& including_file, const std::string& header) {
  for (const fs::path& candidate : {including_file.parent_path() / header, kCoreSources / header}) {
    if (!fs::exists(candidate)) continue;
    const std::string inside = fs::weakly_canonical(candidate).lexically_relative(kCoreSources).generic_string();
    if (inside.empty() || inside.starts_with("..")) return std::nullopt;
    return inside;
  }
  return std::nullopt;
}

// Every quoted include of the files below `scan` that names a file of the core; the including
// files are named relative to `base`.
std::vector<Include> core_includes(const fs::path& scan, const fs::path& base) {
  std::vector<Include> includes;
  auto read = [&](const fs::path& file) {
    for (const auto& header : quoted_includes(file)) {
      if (auto inside = core_header(file, header)) {
        includes.push_back({file.lexically_relative(base).generic_string(), std::move(*inside)});
      }
    }
  };
  if (!fs::is_directory(scan)) {
    read(scan);
    return includes;
  }
  for (const auto& entry : fs::recursive_directory_iterator(scan)) {
    if (entry.is_regular_file() && is_source_file(entry.path())) read(entry.path());
  }
  return includes;
}

// The includes among the core's own folders that break the levels or reach into the proxy.
std::vector<Violation> core_violations(const std::vector<Include>& includes) {
  std::vector<Violation> violations;
  for (const auto& include : includes) {
    const std::string edge = include.from + " -> " + include.to;
    const std::string from = folder_of(include.from);
    const std::string to = folder_of(include.to);
    const auto from_level = kLevels.find(from);
    const auto to_level = kLevels.find(to);
    if (from_level == kLevels.end() || to_level == kLevels.end()) {
      const std::string& unplaced = from_level == kLevels.end() ? include.from : include.to;
      violations.push_back({edge, unplaced + " lies in no folder of a known level"});
      continue;
    }
    if (to_level->second > from_level->second) {
      violations.push_back({edge, from + " (level " + std::to_string(from_level->second) + ") includes " + to +
                                      " (level " + std::to_string(to_level->second) + ")"});
    } else if (const auto from_order = kPlayFolderOrder.find(from), to_order = kPlayFolderOrder.find(to);
               from_order != kPlayFolderOrder.end() && to_order != kPlayFolderOrder.end() &&
               to_order->second > from_order->second) {
      violations.push_back({edge, from + " includes " + to + ", above it among the play folders"});
    } else if (to == "proxy" && from != "proxy" && !kProxyPublicHeaders.contains(include.to)) {
      violations.push_back({edge, "a proxy internal used outside proxy/"});
    }
  }
  return violations;
}

// The programs sit above every folder but still see only the proxy's public headers.
std::vector<Violation> program_violations(const std::vector<Include>& includes) {
  std::vector<Violation> violations;
  for (const auto& include : includes) {
    if (folder_of(include.to) == "proxy" && !kProxyPublicHeaders.contains(include.to)) {
      violations.push_back({include.from + " -> " + include.to, "a proxy internal used outside proxy/"});
    }
  }
  return violations;
}

std::set<std::string> read_exceptions() {
  std::set<std::string> edges;
  std::ifstream in(kExceptionsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    edges.insert(line);
  }
  return edges;
}

TEST(Layering, core_folders_include_only_their_level_and_below) {
  const std::vector<Include> core = core_includes(kCoreSources, kCoreSources);
  ASSERT_FALSE(core.empty()) << "no includes read below " << kCoreSources;
  std::vector<Violation> violations = core_violations(core);
  for (const char* program : {"app/src", "app/main.cpp", "service"}) {
    if (!fs::exists(kSourceRoot / program)) continue;
    const auto found = program_violations(core_includes(kSourceRoot / program, kSourceRoot));
    violations.insert(violations.end(), found.begin(), found.end());
  }

  ASSERT_TRUE(fs::is_regular_file(kExceptionsFile)) << kExceptionsFile;
  std::set<std::string> exceptions = read_exceptions();
  for (const auto& violation : violations) {
    EXPECT_TRUE(exceptions.erase(violation.edge) == 1)
        << "new include against the layering: " << violation.edge << " (" << violation.reason
        << "); move what it needs to a lower folder";
  }
  for (const auto& stale : exceptions) {
    ADD_FAILURE() << "no longer needed, remove it from layering_exceptions.txt: " << stale;
  }
}

// The core's libraries in connector-core/CMakeLists.txt, one quoted list of folders a level,
// bottom first, each linking only the level below it: read as a folder -> level table.
std::map<std::string, int, std::less<>> linked_levels() {
  std::ifstream in(kSourceRoot / "connector-core/CMakeLists.txt");
  std::string line;
  while (std::getline(in, line) && line != "set(corvane_core_levels") {
  }
  static const std::regex kLevel(R"re("([a-z_ ]+)"(\))?)re");
  static const std::regex kFolder("[a-z_]+");
  std::map<std::string, int, std::less<>> levels;
  int level = 0;
  std::smatch match;
  while (std::getline(in, line) && std::regex_search(line, match, kLevel)) {
    const std::string folders = match[1];
    for (auto it = std::sregex_iterator(folders.begin(), folders.end(), kFolder); it != std::sregex_iterator(); ++it) {
      levels.emplace(it->str(), level);
    }
    ++level;
    if (match[2].matched) break;
  }
  return levels;
}

// The linker checks the levels the build gives the libraries; they are the ones checked here.
TEST(Layering, the_libraries_are_linked_in_these_levels) {
  EXPECT_EQ(linked_levels(), kLevels);
}

TEST(Layering, the_rules_catch_upward_and_proxy_internal_includes) {
  const std::vector<Include> includes = {
      {"net/lan_address.cpp", "logging/logging.hpp"},
      {"discovery/a.cpp", "upnp/ssdp.hpp"},
      {"renderers/upnp/b.cpp", "registry/renderer_registry.hpp"},
      {"discovery/c.cpp", "proxy/port_state.hpp"},
      {"advance/d.cpp", "transport/gapless_coverage.hpp"},
      {"transport/d.cpp", "playback/queued_setnext.hpp"},
      {"playback/d.cpp", "advance/setnext_boundary.hpp"},
      {"playback/d.cpp", "transport/transport_areas.hpp"},
      {"transport/d.cpp", "advance/multizone.hpp"},
      {"net/e.cpp", "discovery/keepalive.hpp"},
      {"upnp/soap/f.cpp", "renderers/renderer.hpp"},
      {"registry/g.cpp", "proxy/reply.hpp"},
      {"h.cpp", "net/network_interfaces.hpp"},
      {"elsewhere/i.cpp", "state/app_state.hpp"},
  };
  std::vector<std::string> edges;
  for (const auto& violation : core_violations(includes)) edges.push_back(violation.edge);
  EXPECT_EQ(edges, (std::vector<std::string>{"playback/d.cpp -> advance/setnext_boundary.hpp",
                                             "playback/d.cpp -> transport/transport_areas.hpp",
                                             "transport/d.cpp -> advance/multizone.hpp",
                                             "net/e.cpp -> discovery/keepalive.hpp",
                                             "upnp/soap/f.cpp -> renderers/renderer.hpp",
                                             "registry/g.cpp -> proxy/reply.hpp", "h.cpp -> net/network_interfaces.hpp",
                                             "elsewhere/i.cpp -> state/app_state.hpp"}));

  const auto program =
      program_violations({{"app/src/setup.cpp", "proxy/listener.hpp"}, {"app/src/x.cpp", "proxy/tokens.hpp"}});
  ASSERT_EQ(program.size(), 1u);
  EXPECT_EQ(program[0].edge, "app/src/x.cpp -> proxy/tokens.hpp");
}

// Which library's headers a quoted include names, looked up as the compiler would see them.
std::string library_of(const fs::path& including_file, const std::string& header) {
  if (fs::exists(including_file.parent_path() / header)) return "own";
  const std::pair<const char*, fs::path> roots[] = {
      {"connector-core", kSourceRoot / "connector-core/src"}, {"corvane-local", kSourceRoot / "corvane-local/src"},
      {"platform", kSourceRoot / "platform/src"},             {"common", kSourceRoot / "common/src"},
      {"common", kSourceRoot / "common"},
  };
  for (const auto& [library, root] : roots) {
    if (fs::exists(root / header)) return library;
  }
  return "";
}

TEST(Layering, libraries_include_only_the_libraries_they_stand_on) {
  struct Library {
    fs::path folder;
    std::string name;
    std::set<std::string, std::less<>> may_include;
  };
  const Library libraries[] = {
      {kSourceRoot / "common/src", "common", {"common"}},
      {kSourceRoot / "common/lib", "common", {"common"}},
      {kSourceRoot / "platform/src", "platform", {"common", "platform"}},
      {kSourceRoot / "corvane-local/src", "corvane-local", {"common", "corvane-local"}},
      {kSourceRoot / "connector-core/src", "connector-core", {"common", "platform", "corvane-local", "connector-core"}},
  };
  std::size_t read = 0;
  for (const auto& library : libraries) {
    for (const auto& entry : fs::recursive_directory_iterator(library.folder)) {
      if (!entry.is_regular_file() || !is_source_file(entry.path())) continue;
      for (const auto& header : quoted_includes(entry.path())) {
        ++read;
        const std::string named = library_of(entry.path(), header);
        if (named.empty() || named == "own") continue;
        EXPECT_TRUE(library.may_include.contains(named))
            << fs::relative(entry.path(), kSourceRoot).generic_string() << " (" << library.name << ") includes "
            << header << " of " << named;
      }
    }
  }
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace corvane::layering
