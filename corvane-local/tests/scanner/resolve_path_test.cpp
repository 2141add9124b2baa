// Resolving the files a scan reads: a regular file found by its resolved folder has the path a
// full resolution gives, and anything else is left to the full resolution.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/resolve_path.hpp"
#include "support/tag_fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::local::scanner {
namespace {

namespace fs = std::filesystem;

TEST(ResolveRegularFileByFolder, GivesTheCanonicalPathOfRegularFilesAndDeclinesTheRest) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  testing::write_file(root / "real/a.flac", testing::Bytes(4, 1));
  testing::write_file(root / "real/b.flac", testing::Bytes(4, 2));
  testing::write_file(root / "other/c.flac", testing::Bytes(4, 3));
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "other/c.flac", root / "real/c-link.flac");

  struct Case {
    std::string name;
    fs::path path;
    bool resolved_by_folder;
  };
  // In order: files of one folder one after another, then a folder named another way, then
  // back, so that a folder resolved for an earlier file is never taken for another.
  const Case cases[] = {
      {"a file", root / "real/a.flac", true},
      {"a file beside it", root / "real/b.flac", true},
      {"a file in a folder reached through a link", root / "linked/a.flac", true},
      {"a file in a folder named with dot-dot", root / "other/../real/b.flac", true},
      {"a file in another folder", root / "other/c.flac", true},
      {"a linked file", root / "real/c-link.flac", false},
      {"a folder", root / "real", false},
      {"a missing file", root / "real/missing.flac", false},
      {"a relative path", fs::path("real/a.flac"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> resolved = resolve_regular_file_by_folder(c.path);
    ASSERT_EQ(resolved.has_value(), c.resolved_by_folder);
    if (resolved) {
      EXPECT_EQ(*resolved, paths::storage_path_string(fs::canonical(c.path)));
    }
  }
}

}  // namespace
}  // namespace corvane::local::scanner
