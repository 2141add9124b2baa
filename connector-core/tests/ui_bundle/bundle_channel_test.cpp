#include "ui_bundle/bundle_channel.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_test_support.hpp"
#include "support/ui_bundle_pin.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"

namespace corvane::ui_bundle_update {
namespace {

using log_test::read_text;
using log_test::write_text;

// A small bundle tree whose entry script carries its commit id.
UiPin make_tree(const std::filesystem::path& tree, const std::string& git_sha, const std::string& body) {
  write_text(tree / "index.html", "<html><head></head><script src=\"/assets/index-t1.js\"></script>" + body);
  write_text(tree / "assets" / "index-t1.js", "console.log('" + git_sha + "');");
  write_text(tree / "assets" / "app.css", "body{}");
  return testing::write_bundle_pin(tree, git_sha);
}

const std::string kOldSha(40, 'a');
const std::string kNewSha(40, 'b');

class BundleChannelTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = root_ / "data";
    paths_.emplace(data_);
    old_pin_ = make_tree(paths_->live(), kOldSha, "old");
    ChannelState settled;
    settled.schema = 1;
    settled.live_git_sha = old_pin_.git_sha;
    settled.live_tree_sha256 = old_pin_.tree_sha256;
    ASSERT_TRUE(write_state(data_, settled).ok());
  }
  // Everything a failed update must leave as it was.
  std::string snapshot() const {
    auto digest = tree_sha256(paths_->live());
    return (digest ? digest->tree_sha256 : "none") + read_text(paths_->live() / "PIN.json") +
           read_text(paths_->state()) + (std::filesystem::exists(paths_->live_next()) ? "next" : "");
  }
  std::filesystem::path data_;
  std::optional<ChannelPaths> paths_;
  UiPin old_pin_;
};

TEST_F(BundleChannelTest, a_staged_tree_that_fails_verification_changes_nothing) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& staging, UiPin& pin)> spoil;
  };
  const Case cases[] = {
      {"tampered file", [](auto& staging, auto&) { write_text(staging / "assets" / "app.css", "body{x}"); }},
      {"planted extra file", [](auto& staging, auto&) { write_text(staging / "assets" / "more.js", "1"); }},
      {"missing entry", [](auto& staging, auto&) { std::filesystem::remove(staging / "assets" / "index-t1.js"); }},
      {"linked entry",
       [](auto& staging, auto&) {
         std::filesystem::rename(staging / "assets" / "index-t1.js", staging / "real.js");
         std::filesystem::create_symlink(staging / "real.js", staging / "assets" / "index-t1.js");
       }},
      {"upper-case pin hash",
       [](auto&, auto& pin) {
         for (auto& c : pin.tree_sha256) c = static_cast<char>(std::toupper(c));
       }},
      {"pin not well formed", [](auto&, auto& pin) { pin.git_sha = "abc"; }},
  };
  for (const auto& c : cases) {
    for (bool live_in_use : {false, true}) {
      const auto before = snapshot();
      auto pin = make_tree(paths_->staging(), kNewSha, "new");
      c.spoil(paths_->staging(), pin);
      EXPECT_EQ(apply_verified_update(paths_->staging(), pin, data_, live_in_use),
                UpdateOutcome::VerificationFailed)
          << c.name;
      EXPECT_EQ(snapshot(), before) << c.name;
      EXPECT_FALSE(std::filesystem::exists(paths_->staging())) << c.name;
    }
  }
}

TEST_F(BundleChannelTest, an_update_lands_in_live_or_live_next_and_boots_once_unconfirmed) {
  auto pin = make_tree(paths_->staging(), kNewSha, "new");
  ASSERT_EQ(apply_verified_update(paths_->staging(), pin, data_, /*live_in_use=*/true), UpdateOutcome::Updated);
  EXPECT_EQ(read_pin_file(paths_->live())->git_sha, kOldSha);
  EXPECT_EQ(read_pin_file(paths_->live_next())->git_sha, kNewSha);

  ASSERT_EQ(apply_boot_channel_state(data_), paths_->live());
  EXPECT_EQ(read_pin_file(paths_->live())->git_sha, kNewSha);
  EXPECT_FALSE(std::filesystem::exists(paths_->live_next()));
  auto state = read_state(data_);
  EXPECT_TRUE(state.awaiting_first_paint);
  EXPECT_TRUE(state.live_boot_attempted);

  // Only a paint of the page served from live proves the tree.
  note_boot_paint_ok(data_, PaintedTree::Other);
  EXPECT_TRUE(read_state(data_).awaiting_first_paint);
  note_boot_paint_ok(data_, PaintedTree::Live);
  state = read_state(data_);
  EXPECT_FALSE(state.awaiting_first_paint || state.live_boot_attempted || state.rollback);
  EXPECT_EQ(apply_boot_channel_state(data_), paths_->live());
}

TEST_F(BundleChannelTest, a_tree_that_never_paints_is_rolled_back_and_its_pin_is_remembered) {
  auto pin = make_tree(paths_->staging(), kNewSha, "new");
  ASSERT_EQ(apply_verified_update(paths_->staging(), pin, data_, /*live_in_use=*/false), UpdateOutcome::Updated);
  ASSERT_EQ(apply_boot_channel_state(data_), paths_->live());  // served, no paint follows
  EXPECT_FALSE(is_rolled_back_pin(data_, pin));

  EXPECT_EQ(apply_boot_channel_state(data_), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(paths_->live()));
  auto state = read_state(data_);
  EXPECT_EQ(state.live_git_sha, std::nullopt);
  EXPECT_FALSE(state.awaiting_first_paint || state.live_boot_attempted || state.rollback);
  EXPECT_TRUE(is_rolled_back_pin(data_, pin));
  EXPECT_FALSE(is_rolled_back_pin(data_, old_pin_));

  // The record survives later writes of the state.
  auto again = make_tree(paths_->staging(), kOldSha, "old");
  ASSERT_EQ(apply_verified_update(paths_->staging(), again, data_, false), UpdateOutcome::Updated);
  EXPECT_TRUE(is_rolled_back_pin(data_, pin));
}

TEST_F(BundleChannelTest, a_live_tree_changed_on_disk_is_not_served) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& live)> plant;
  };
  const Case cases[] = {
      {"edited file", [](auto& live) { write_text(live / "assets" / "app.css", "body{evil}"); }},
      {"added file", [](auto& live) { write_text(live / "assets" / "x.js", "evil"); }},
      {"symlink", [](auto& live) { std::filesystem::create_symlink("/etc/passwd", live / "assets" / "p.txt"); }},
      {"rewritten pin",
       [](auto& live) {
         write_text(live / "assets" / "app.css", "body{evil}");
         testing::write_bundle_pin(live, kOldSha);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(paths_->live());
    make_tree(paths_->live(), kOldSha, "old");
    ASSERT_EQ(apply_boot_channel_state(data_), paths_->live()) << c.name;
    c.plant(paths_->live());
    EXPECT_EQ(apply_boot_channel_state(data_), std::nullopt) << c.name;
  }
}

TEST_F(BundleChannelTest, a_swap_killed_at_any_step_leaves_the_old_or_the_new_tree_whole) {
  const auto new_pin = make_tree(paths_->staging(), kNewSha, "new");
  const auto staged_tree = paths_->staging().string() + ".orig";
  std::filesystem::copy(paths_->staging(), staged_tree, std::filesystem::copy_options::recursive);
  const auto live_orig = root_ / "live.orig";
  std::filesystem::copy(paths_->live(), live_orig, std::filesystem::copy_options::recursive);

  for (auto step : {SwapStep::SourceSynced, SwapStep::Exchanged, SwapStep::OldDiscarded}) {
    std::filesystem::remove_all(paths_->live());
    std::filesystem::remove_all(paths_->staging());
    std::filesystem::copy(live_orig, paths_->live(), std::filesystem::copy_options::recursive);
    std::filesystem::copy(staged_tree, paths_->staging(), std::filesystem::copy_options::recursive);

    int paused[2];
    ASSERT_EQ(::pipe(paused), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)atomic_replace_dir(paths_->staging(), paths_->live(), [&](SwapStep reached) {
        if (reached != step) return;
        (void)::write(paused[1], "p", 1);
        ::pause();
      });
      ::_exit(0);
    }
    ::close(paused[1]);
    char byte = 0;
    ASSERT_EQ(::read(paused[0], &byte, 1), 1);
    ::close(paused[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const auto pin = read_pin_file(paths_->live());
    ASSERT_TRUE(pin.has_value());
    EXPECT_TRUE(verify_staged_tree(paths_->live(), *pin).ok());
    EXPECT_EQ(pin->git_sha, step == SwapStep::SourceSynced ? kOldSha : kNewSha);
    EXPECT_EQ(apply_boot_channel_state(data_) == paths_->live(), step == SwapStep::SourceSynced);
  }
  (void)new_pin;
}

TEST_F(BundleChannelTest, a_half_swapped_live_is_restored_from_its_backup) {
  std::filesystem::rename(paths_->live(), paths_->live_backup());
  EXPECT_EQ(apply_boot_channel_state(data_), paths_->live());
  EXPECT_FALSE(std::filesystem::exists(paths_->live_backup()));
}

TEST_F(BundleChannelTest, channel_state_reads_strictly_and_round_trips) {
  ChannelState state;
  state.schema = 1;
  state.live_git_sha = kNewSha;
  state.awaiting_first_paint = true;
  for (int i = 0; i < 20; ++i) state.remember_rolled_back({std::to_string(i), "t"});
  ASSERT_TRUE(write_state(data_, state).ok());
  EXPECT_EQ(read_state(data_), state);
  EXPECT_EQ(read_state(data_).rolled_back_pins.size(), kMaxRolledBackPins);
  EXPECT_EQ(read_state(data_).rolled_back_pins.front().git_sha, "4");

  for (const char* text : {"{}", R"({"rollback":true,"rollback":false})", R"({"schema":"1"})", "[", "[]"}) {
    write_text(paths_->state(), text);
    EXPECT_EQ(read_state(data_), ChannelState{}) << text;
  }
}

}  // namespace
}  // namespace corvane::ui_bundle_update
