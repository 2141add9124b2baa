// The real corvane-connector's web view keeps what pages store (local storage, IndexedDB,
// the HSTS store, its caches) in the connector's own data and cache folders, and like every
// other file the connector writes, those are the user's alone: folders 0700, files 0600.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

constexpr const char* kStoringPage = R"(<!doctype html><html><body><script>
localStorage.setItem('kept', 'by the web view');
indexedDB.open('kept', 1);
</script>stores</body></html>)";

bool holds_a_file(const std::filesystem::path& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

// Everything under `dir` that others may read, write or enter.
std::vector<std::string> open_to_others(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) found.push_back(entry.path().string());
  }
  return found;
}

TEST(WebViewFiles, the_web_view_stores_private_files_in_the_connectors_own_folders) {
  // The connector starts discovery, which must never reach a real network.
  corvane::testing::NetnsSandbox sandbox("webfiles", {"10.77.6.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    VirtualDisplay display(root.path());
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    ConnectorFolders folders(root.path() / "app");
    // An older install left the data folder open to others.
    using std::filesystem::perms;
    std::filesystem::permissions(folders.support, perms::owner_all | perms::group_read | perms::group_exec |
                                                      perms::others_read | perms::others_exec);
    std::ofstream(folders.bundle / "index.html") << kStoringPage;
    const auto web_data = folders.support / "webview";
    const auto web_cache = folders.home / ".cache" / "corvane" / "webview";
    {
      ChildProcess connector =
          ChildProcess::start({CORVANE_CONNECTOR_BINARY}, folders.environment(display.name()),
                              root.path() / "connector.out", root.path() / "connector.err");
      const bool stored =
          wait_until([&] { return holds_a_file(web_data / "localstorage") && holds_a_file(web_cache); }, 30s);
      ASSERT_TRUE(stored) << read_whole_file(root.path() / "connector.err");
    }  // ended, so every store is written out

    EXPECT_FALSE(std::filesystem::exists(folders.home / ".local" / "share" / "corvane-connector"));
    EXPECT_FALSE(std::filesystem::exists(folders.home / ".cache" / "corvane-connector"));
    EXPECT_TRUE(std::filesystem::exists(web_cache / "hsts-storage.sqlite"));
    EXPECT_EQ(std::filesystem::status(folders.support).permissions() & perms::all, perms::owner_all);
    for (const auto& dir : {folders.support, folders.home / ".local" / "share" / "corvane",
                            folders.home / ".local" / "state" / "corvane", folders.home / ".cache" / "corvane"}) {
      EXPECT_EQ(open_to_others(dir), std::vector<std::string>{}) << dir;
    }
  });
}

}  // namespace
