#include "state/test_support_isolation.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace corvane::test_support_isolation {
namespace {

namespace fs = std::filesystem;

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// ".." and "." folded away and no trailing separator, so that "/tmp/../home" is not under /tmp.
fs::path normalised(const fs::path& path) {
  fs::path folded = path.lexically_normal();
  if (!folded.has_filename() && folded.has_relative_path()) folded = folded.parent_path();
  return folded;
}

constexpr int kMaxLinkHops = 40;

// What a path names, resolved component by component: every link along the part that exists is
// followed, a dangling link too, and only the missing rest is taken as written. So a link
// inside a temporary root that points at real data is judged by where it points, also when the
// folder to be made below it does not exist yet.
fs::path resolved(const fs::path& path, int hops = 0) {
  fs::path done;
  auto part = path.begin();
  for (; part != path.end(); ++part) {
    const fs::path next = done / *part;
    std::error_code error;
    if (fs::symlink_status(next, error).type() == fs::file_type::not_found || error) break;
    fs::path canonical = fs::canonical(next, error);
    if (!error) {
      done = std::move(canonical);
      continue;
    }
    fs::path target = fs::read_symlink(next, error);
    if (error || hops >= kMaxLinkHops) break;
    if (target.is_relative()) target = done / target;
    for (++part; part != path.end(); ++part) target /= *part;
    return resolved(target, hops + 1);
  }
  for (; part != path.end(); ++part) done /= *part;
  return normalised(done);
}

// A root as given and, when it resolves to something else, its canonical form.
std::vector<fs::path> forms(const fs::path& path) {
  std::vector<fs::path> found{normalised(path)};
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (!error && canonical != found.front()) found.push_back(canonical);
  return found;
}

std::vector<fs::path> temp_roots() {
  std::vector<fs::path> roots;
  auto add = [&roots](const fs::path& root) {
    for (const fs::path& form : forms(root)) {
      // Relative values and "/" would make anything a temporary root.
      if (form.is_absolute() && form.has_relative_path()) roots.push_back(form);
    }
  };
  add(P_tmpdir);
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !is_blank(value)) add(value);
  }
  return roots;
}

bool lies_under(const fs::path& candidate, const fs::path& root) {
  auto root_part = root.begin();
  for (auto part = candidate.begin(); root_part != root.end(); ++part, ++root_part) {
    if (part == candidate.end() || *part != *root_part) return false;
  }
  return true;
}

}  // namespace

bool is_isolated_temp_root(const fs::path& path) {
  if (path.empty()) return false;
  const fs::path candidate = resolved(path);
  for (const fs::path& root : temp_roots()) {
    if (lies_under(candidate, root)) return true;
  }
  return false;
}

void assert_isolated_support_dir(const fs::path& support_dir, std::string_view context) {
  if (is_isolated_temp_root(support_dir)) return;
  const std::string message = fmt::format("[test-isolation] {}: refused support dir that is not under a temp root: {}",
                                          context, support_dir.string());
  CORVANE_LOG_ERROR("corvane_connector_core::test_support_isolation", "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace corvane::test_support_isolation
