// The manual reconcile of a source against a local HTTP backend: what is walked and sent, and
// every way the exchange can end.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/local_library_test_support.hpp"
#include "local_library/sources/permissions.hpp"
#include "local_library/sources/source_reconcile.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::local_library::source_reconcile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TinyHttpServer;

class SourceReconcileTest : public local_library_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    music_ = fs::canonical(make_dir("Music"));
  }
  Options options(const TinyHttpServer& server) const {
    Options chosen;
    chosen.origin = server.base();
    chosen.access_limit = 2s;
    chosen.request_limit = 2s;
    return chosen;
  }
  fs::path music_;
};

TEST_F(SourceReconcileTest, the_walk_sends_lower_cased_audio_paths_following_links_but_not_loops) {
  make_dir("Music/Artist/Album");
  write_text(music_ / "Artist/Album/01 Song.FLAC", "x");
  write_text(music_ / "Artist/Album/cover.jpg", "x");
  write_text(root_ / "outside.mp3", "x");
  make_dir("Linked");
  write_text(root_ / "Linked/Track.mp3", "x");
  fs::create_directory_symlink(root_ / "Linked", music_ / "Linked Folder");
  fs::create_directory_symlink(music_, music_ / "Artist/back-to-top");  // a loop
  fs::create_symlink(root_ / "outside.mp3", music_ / "linked.mp3");
  fs::create_symlink(root_ / "deleted.mp3", music_ / "dangling.mp3");
  fs::create_symlink(music_ / "self.mp3", music_ / "self.mp3");  // resolves to itself

  auto walked = audio_file_keys_under(music_);
  ASSERT_TRUE(walked.ok()) << walked.error().message;
  auto keys = *walked;
  std::sort(keys.begin(), keys.end());
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  EXPECT_EQ(keys, (std::vector<std::string>{lower((music_ / "Artist/Album/01 Song.FLAC").string()),
                                            lower((music_ / "Linked Folder/Track.mp3").string()),
                                            lower((music_ / "linked.mp3").string())}));
  // A folder gone between the access check and the walk is no folder without files.
  const auto missing = audio_file_keys_under(root_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "walk task failed: " + (root_ / "missing").string() + ": No such file or directory");

  const auto body = nlohmann::ordered_json::parse(request_body("src-1", "scan-1", {"/a.flac"}));
  std::vector<std::string> members;
  for (const auto& [key, value] : body.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"scan_completed_successfully", "scan_id", "scanned_file_paths", "source_id",
                                               "triggered_by"}));
  EXPECT_EQ(body["triggered_by"], "manual");
  EXPECT_EQ(body["scanned_file_paths"], nlohmann::json::array({"/a.flac"}));
}

TEST_F(SourceReconcileTest, the_backend_verdict_is_answered_and_announced_and_failures_name_their_cause) {
  std::string mode = "ok";
  TinyHttpServer server([&](const std::string& path) -> std::optional<std::string> {
    if (path != kEndpointPath) return TinyHttpServer::answer(404, "Not Found", "");
    if (mode == "ok") return TinyHttpServer::answer(200, "OK", R"({"removed":0,"kept":3})", "application/json");
    if (mode == "401") return TinyHttpServer::answer(401, "Unauthorized", "bad token", "text/plain");
    if (mode == "500") return TinyHttpServer::answer(500, "Internal Server Error", "", "text/plain");
    if (mode == "not-json") return TinyHttpServer::answer(200, "OK", "<html>", "text/html");
    return std::nullopt;  // silence
  });
  ASSERT_TRUE(server.listening());
  std::vector<nlohmann::json> announced;
  const auto warned = std::make_shared<permissions::WarnedFolders>();
  auto run = [&](const std::string& path) {
    return reconcile_source_manual(
        warned, "src-1", path, [&](const nlohmann::json& value) { announced.push_back(value); }, options(server));
  };

  // No token, or one too short to be real: refused before anything is walked or sent.
  EXPECT_EQ(run(music_.string()).error().message, "Not authenticated — please sign in first");
  write_text(data_ / "auth_token", " abc \n");
  EXPECT_EQ(run(music_.string()).error().message, "Not authenticated — please sign in first");
  EXPECT_EQ(server.requests(), 0);
  write_text(data_ / "auth_token", "token-1234\n");
  EXPECT_EQ(run((root_ / "unplugged").string()).error().message,
            "Source is not accessible — check that the drive is connected");

  auto verdict = run(music_.string());  // a folder without audio files still posts
  ASSERT_TRUE(verdict.ok()) << verdict.error().message;
  EXPECT_EQ((*verdict)["kept"], 3);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], *verdict);

  struct Case {
    std::string mode;
    std::string error_start;
  };
  for (const Case& c : std::vector<Case>{{"401", "API returned 401 Unauthorized: bad token"},
                                         {"500", "API returned 500 Internal Server Error: "},
                                         {"not-json", "Failed to parse response: "},
                                         {"silent", "API call failed: "}}) {
    mode = c.mode;
    auto failed = run(music_.string());
    ASSERT_FALSE(failed.ok()) << c.mode;
    EXPECT_TRUE(failed.error().message.starts_with(c.error_start)) << c.mode << ": " << failed.error().message;
  }
  EXPECT_EQ(announced.size(), 1u) << "only a verdict is announced";
}

}  // namespace
}  // namespace corvane::local_library::source_reconcile
