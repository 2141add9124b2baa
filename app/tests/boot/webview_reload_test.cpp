#include "boot/webview_reload.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace corvane::webview_reload {
namespace {

TEST(WebViewReload, navigations_are_attributed_to_launch_pending_cause_or_shell_navigation) {
  ReloadRecord record;
  // Set before the first navigation: kept for the second.
  record.set_pending_reload_cause(ReloadCause::FrontendStale, "stale one");
  EXPECT_EQ(record.note_cloud_shell_navigation_started("corvane-app://localhost/app"), 1u);
  EXPECT_EQ(record.note_cloud_shell_navigation_started("u2"), 2u);
  record.set_pending_reload_cause(ReloadCause::FrontendStale, "stale two");
  EXPECT_EQ(record.note_cloud_shell_navigation_started("u3"), 3u);
  EXPECT_EQ(record.note_cloud_shell_navigation_started("u4"), 4u);
  EXPECT_EQ(record.fleet_reload_counts(),
            (std::map<std::string, std::uint32_t>{{"initial_launch", 1}, {"frontend_stale", 2}, {"shell_navigation", 1}}));
  EXPECT_EQ(record.session_total(), 4u);
}

TEST(WebViewReload, each_app_counts_its_own_navigations) {
  char pattern[] = "/tmp/corvane-webview-reload-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  {
    auto first = platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build();
    auto second = platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(&app_reload_record(first->handle()), &app_reload_record(first->handle()));
    EXPECT_EQ(app_reload_record(first->handle()).note_cloud_shell_navigation_started("u1"), 1u);
    // The second app's first navigation is its own launch, not the first app's second one.
    EXPECT_EQ(app_reload_record(second->handle()).note_cloud_shell_navigation_started("u1"), 1u);
    EXPECT_EQ(app_reload_record(second->handle()).fleet_reload_counts(),
              (std::map<std::string, std::uint32_t>{{"initial_launch", 1}}));
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace corvane::webview_reload
