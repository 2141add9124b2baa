#include "ui_bundle/launch_resolution.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/log_test_support.hpp"
#include "support/ui_bundle_pin.hpp"
#include "ui_bundle/bundle_channel.hpp"
#include "ui_bundle/channel_state.hpp"

namespace corvane::ui_bundle {
namespace {

using log_test::write_text;
using ui_bundle_update::ChannelPaths;

ui_bundle_update::UiPin make_tree(const std::filesystem::path& tree, const std::string& git_sha) {
  write_text(tree / "index.html", "<html><head></head>" + git_sha);
  write_text(tree / "assets" / "index-t1.js", "console.log('" + git_sha + "');");
  return testing::write_bundle_pin(tree, git_sha);
}

// A published tree handed over as the pin check does, into live or (while live serves) live.next.
void publish(const std::filesystem::path& root, const std::filesystem::path& data, bool live_in_use) {
  const auto pin = make_tree(root / "published", std::string(40, 'b'));
  ASSERT_EQ(ui_bundle_update::apply_verified_update(root / "published", pin, data, live_in_use),
            ui_bundle_update::UpdateOutcome::Updated);
}

class LaunchResolutionTest : public log_test::TempDirTest {};

TEST_F(LaunchResolutionTest, start_serves_live_only_when_it_still_hashes_to_its_pin) {
  log_test::ScopedEnv no_named_dir("CORVANE_UI_BUNDLE_DIR", std::nullopt);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& data)> arrange;
    bool serves_live;
  };
  const Case cases[] = {
      {"no live", [](auto&, auto&) {}, false},
      {"good live", [](auto& root, auto& data) { publish(root, data, false); }, true},
      {"tampered live",
       [](auto& root, auto& data) {
         publish(root, data, false);
         write_text(ChannelPaths(data).live() / "assets" / "index-t1.js", "stolen();");
       },
       false},
      {"live.next waiting", [](auto& root, auto& data) { publish(root, data, true); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = root_ / c.name;
    const auto data = root / "data";
    const BundleSearchRoots roots{std::nullopt, root / "exe"};
    make_tree(root / "exe" / "ui-bundle", std::string(40, 'a'));
    c.arrange(root, data);

    const BundleChoice choice = choose_bundle_dir(roots, data);
    ASSERT_TRUE(choice.dir.has_value());
    EXPECT_EQ(choice.is_live, c.serves_live);
    EXPECT_EQ(*choice.dir, c.serves_live ? ChannelPaths(data).live() : root / "exe" / "ui-bundle");
    EXPECT_FALSE(std::filesystem::exists(ChannelPaths(data).live_next()));
    // Once live is forgotten the shipped tree still serves: the retry never meets 503.
    EXPECT_EQ(bundle_dir_without_live(roots), root / "exe" / "ui-bundle");
  }
}

TEST_F(LaunchResolutionTest, forgetting_live_keeps_the_shipped_tree_under_the_resource_dir) {
  log_test::ScopedEnv no_named_dir("CORVANE_UI_BUNDLE_DIR", std::nullopt);
  make_tree(root_ / "resources" / "ui-bundle", std::string(40, 'a'));
  EXPECT_EQ(bundle_dir_without_live(BundleSearchRoots{root_ / "resources", std::nullopt}),
            root_ / "resources" / "ui-bundle");
}

// The retry after a failed boot of `live` must serve, and pin-check, the shipped tree, while the
// start-up choice itself is never made again.
TEST_F(LaunchResolutionTest, a_forgotten_live_tree_hands_serving_back_to_the_shipped_tree) {
  log_test::ScopedEnv no_named_dir("CORVANE_UI_BUNDLE_DIR", std::nullopt);
  const auto data = root_ / "data";
  const BundleSearchRoots roots{std::nullopt, root_ / "exe"};
  make_tree(root_ / "exe" / "ui-bundle", std::string(40, 'a'));
  publish(root_, data, false);

  LaunchResolution resolution;
  resolution.remember_bundle_dir(roots, data);
  resolution.remember_bundle_dir(BundleSearchRoots{std::nullopt, root_ / "elsewhere"}, root_ / "other-data");
  EXPECT_EQ(resolution.bundle_dir_in_force(), ChannelPaths(data).live()) << "the first choice stands";
  EXPECT_TRUE(resolution.serving_live());
  ASSERT_TRUE(resolution.remembered_pin().has_value());
  EXPECT_EQ(resolution.remembered_pin()->git_sha, std::string(40, 'b'));

  resolution.forget_resolved_live();
  EXPECT_EQ(resolution.bundle_dir_in_force(), root_ / "exe" / "ui-bundle");
  EXPECT_FALSE(resolution.serving_live());
  EXPECT_FALSE(resolution.remembered_pin().has_value()) << "the shipped pin stands again";
  EXPECT_TRUE(resolution.bundle_valid_now());

  EXPECT_FALSE(LaunchResolution().resolved_live_forgotten()) << "another application's choice is its own";
}

TEST(UiBundleMode, local_only_when_asked_for_and_a_valid_bundle_is_there) {
  struct Case {
    bool local, valid, remote;
    std::string_view mode;
  };
  const Case cases[] = {
      {true, true, true, "local"},           {true, true, false, "local"},
      {true, false, true, "remote_forced"},  {true, false, false, "remote_fallback"},
      {false, true, false, "remote_forced"}, {false, false, true, "remote_forced"},
      {false, false, false, "remote_fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_bundle_mode_for(c.local, c.valid, c.remote), c.mode) << c.local << c.valid << c.remote;
  }
}

TEST(UiBundleMode, environment_switches) {
  log_test::ScopedEnv local("CORVANE_UI_BUNDLE", "LOCAL");
  log_test::ScopedEnv forced("CORVANE_FORCE_REMOTE_UI", std::nullopt);
  log_test::ScopedEnv verify("CORVANE_VERIFY_CLOUD_SHELL", "   ");
  EXPECT_TRUE(force_local_requested());
  EXPECT_FALSE(force_remote_requested());
  log_test::ScopedEnv forced_true("CORVANE_FORCE_REMOTE_UI", "TRUE");
  EXPECT_TRUE(force_remote_requested());
}

}  // namespace
}  // namespace corvane::ui_bundle
