// The manual reconcile of a source against the fake cloud: the backend checks the Bearer
// token read from the token file and sees the walked list, and each scripted answer (a verdict,
// 401, 500, silence) comes back as the command's answer or its error.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_cloud_process.hpp"
#include "local_library/sources/permissions.hpp"
#include "local_library/sources/source_reconcile.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::local_library::source_reconcile {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

class TempData {
 public:
  TempData() {
    std::string pattern = (fsys::temp_directory_path() / "corvane-reconcile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root = fsys::canonical(pattern);
    fsys::create_directories(root / "data");
    ::setenv("CORVANE_SUPPORT_DIR", (root / "data").c_str(), 1);
  }
  ~TempData() {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::error_code ignored;
    fsys::remove_all(root, ignored);
  }
  fsys::path root;
};

void write_file(const fsys::path& path, const std::string& text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(SourceReconcilePeer, the_backend_gets_the_token_and_the_walk_and_every_answer_reaches_the_caller) {
  TempData data;
  const fsys::path music = data.root / "Music";
  write_file(music / "Artist/Album/01 One.flac", "x");
  write_file(music / "Artist/Album/02 Two.mp3", "x");
  write_file(music / "Artist/Album/folder.jpg", "x");
  write_file(data.root / "data/auth_token", "token-1234\n");

  struct Case {
    std::string backend_token;
    std::string mode;
    std::string error_start;  // empty: the verdict is answered
  };
  const std::vector<Case> cases = {
      {"token-1234", "ok", ""},
      {"token-5678", "ok", "API returned 401 Unauthorized: invalid token"},
      {"token-1234", "unauthorized", "API returned 401 Unauthorized: invalid token"},
      {"token-1234", "error", "API returned 500 Internal Server Error: reconcile failed"},
      {"token-1234", "silent", "API call failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend_token + " " + c.mode);
    FakeCloudProcess backend({"--api", "127.0.0.1", "--token", c.backend_token, "--reconcile", c.mode});
    ASSERT_TRUE(backend.ready()) << backend.ready_line();
    const testing::TrustedCa trust(backend.ca_file());
    Options options;
    options.origin = backend.origin("api");
    options.request_limit = 2s;
    std::vector<nlohmann::json> announced;
    auto answer = reconcile_source_manual(
        std::make_shared<permissions::WarnedFolders>(), "src-1", music.string(),
        [&](const nlohmann::json& value) { announced.push_back(value); }, options);

    const auto seen = backend.events("reconcile");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["authorized"], c.backend_token == "token-1234");
    if (c.error_start.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(*answer, nlohmann::json::parse(R"({"outcome":"reconciled","source_id":"src-1","received":2})"));
      EXPECT_EQ(announced, std::vector<nlohmann::json>{*answer});
      auto paths = seen[0]["scanned_file_paths"].get<std::vector<std::string>>();
      std::sort(paths.begin(), paths.end());
      // The index keys are lower-cased whole paths.
      auto key = [](const fsys::path& path) {
        std::string text = path.string();
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return text;
      };
      EXPECT_EQ(paths, (std::vector<std::string>{key(music / "Artist/Album/01 One.flac"),
                                                 key(music / "Artist/Album/02 Two.mp3")}));
      EXPECT_EQ(seen[0]["triggered_by"], "manual");
      EXPECT_EQ(seen[0]["scan_completed_successfully"], true);
      EXPECT_TRUE(std::regex_match(seen[0]["scan_id"].get<std::string>(),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_TRUE(answer.error().message.starts_with(c.error_start)) << answer.error().message;
      EXPECT_TRUE(announced.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::local_library::source_reconcile
