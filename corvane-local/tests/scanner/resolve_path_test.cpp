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
  testing::write_file(root / "real/disc 1/d.flac", testing::Bytes(4, 4));
  testing::write_file(root / "real/disc 2/e.flac", testing::Bytes(4, 5));
  testing::write_file(root / "other/disc 1/f.flac", testing::Bytes(4, 6));
  fs::create_directory_symlink(root / "other/disc 1", root / "real/disc 3");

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
      // Folders of one parent one after another: a folder that is a link is not its parent's
      // resolved form and its name, nor is a parent named another way.
      {"a file in a sub-folder", root / "real/disc 1/d.flac", true},
      {"a file in a sub-folder beside it", root / "real/disc 2/e.flac", true},
      {"a file in a sub-folder that is a link", root / "real/disc 3/f.flac", true},
      {"a file in a sub-folder of a linked folder", root / "linked/disc 2/e.flac", true},
      {"a file in a sub-folder of another parent", root / "other/disc 1/f.flac", true},
      {"a file in a sub-folder named with dot", root / "real/disc 1/./d.flac", true},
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
