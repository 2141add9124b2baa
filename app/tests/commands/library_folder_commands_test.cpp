// The folder commands from the page: the folder picker (through a stand-in dialog), the
// folder browser's two names and the disk-access pane.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "routed_command.hpp"
#include "commands/folder_picker_seam.hpp"
#include "common/runtime.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using routed_command::Answer;

class LibraryFolderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-folder-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 2});
  }
  void TearDown() override {
    runtime_->shutdown(2000ms);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  Answer call(const std::string& name, const nlohmann::json& args) {
    CommandContext context;
    context.runtime = runtime_;
    context.folder_picker = picker_;
    return routed_command::call(name, args, context, 20s);
  }

  // The stand-in dialog answers `picked`, or goes away without answering.
  void dialog_answers(std::optional<Result<std::vector<std::string>>> picked) {
    picker_ = [picked, this](const CommandContext&, std::string title, commands::FolderPickerDone done) {
      titles_.push_back(title);
      if (picked) done(*picked);
    };
  }

  fs::path root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  commands::FolderPicker picker_;
  std::vector<std::string> titles_;
};

TEST_F(LibraryFolderCommandsTest, the_picker_answers_the_chosen_local_folders_normalised) {
  fs::create_directories(root_ / "Music" / "Jazz");
  fs::create_directories(root_ / "My Music");
  fs::create_directory_symlink(root_ / "My Music", root_ / "link");
  dialog_answers(std::vector<std::string>{
      "file://" + (root_ / "My%20Music").string(),  // a URI of this machine, percent-encoded
      "file://localhost" + (root_ / "Music").string(),
      (root_ / "Music" / "Jazz").string(),  // inside a chosen folder: collapsed into it
      (root_ / "link").string(),            // the same folder as the first
      "file://nas.local/share/Music",       // another machine's folder
      "sftp://host/Music",
      "   "});
  const Answer picked = call("pick_music_folders", nlohmann::json::object());
  ASSERT_TRUE(picked.resolved) << picked.value.dump();
  std::vector<std::string> folders = picked.value;
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{(root_ / "Music").string(), (root_ / "My Music").string()}));
  EXPECT_EQ(titles_, (std::vector<std::string>{"Select Music Folders"}));

  struct Case {
    std::optional<Result<std::vector<std::string>>> dialog;
    bool resolved;
    nlohmann::json value;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{}, true, nlohmann::json::array()},  // cancelled
      {Result<std::vector<std::string>>(Error("no display")), false, "folder picker dropped: no display"},
      {std::nullopt, false, "folder picker dropped: the dialog closed without an answer"},
  };
  for (const Case& c : cases) {
    dialog_answers(c.dialog);
    const Answer answer = call("pick_music_folders", nlohmann::json::object());
    EXPECT_EQ(answer.resolved, c.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST_F(LibraryFolderCommandsTest, both_browser_names_list_the_same_folders_and_the_access_pane_needs_nothing) {
  fs::create_directories(root_ / "Albums");
  std::ofstream(root_ / "Albums" / "a.flac") << "x";
  const Answer listed = call("list_directory", {{"path", root_.string()}});
  ASSERT_TRUE(listed.resolved) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], "Albums");
  EXPECT_EQ(listed.value[0]["has_music"], true);
  EXPECT_EQ(call("browse_directory", {{"path", root_.string()}}).value, listed.value);
  const Answer missing = call("browse_directory", {{"path", (root_ / "gone").string()}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_FALSE(call("list_directory", nlohmann::json::object()).resolved) << "the path is required";

  const Answer pane = call("open_fda_settings", nlohmann::json::object());
  EXPECT_TRUE(pane.resolved);
  EXPECT_TRUE(pane.value.is_null());
}

}  // namespace
}  // namespace corvane::app
