#include "diagnostics/process_exit.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "support/log_test_support.hpp"
#include "logging/log_files.hpp"

namespace corvane::process_exit {
namespace {

TEST(ProcessExit, every_reason_has_its_fixed_text) {
  const std::vector<std::string_view> expected = {
      "user_close_main_window", "single_instance_stale_handoff", "updater_install_takeover",
      "updater_restart_macos", "boot_watchdog_relaunch", "webview_boot_failure",
      "webview2_browser_process_failed", "webview2_renderer_reload_exhausted",
      "daemon_restart_old_process", "daemon_restart_spawn_failed", "service_normal_shutdown",
      "instance_guard_terminated", "service_duplicate_instance_exit"};
  ASSERT_EQ(expected.size(), kExitReasonCount);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reason_text(static_cast<ExitReason>(i)), expected[i]);
  }
}

TEST(ProcessExit, intents_are_counted_per_reason_and_the_last_one_is_kept) {
  const auto before = fleet_exit_reason_counts();
  const auto count_before = before.contains("webview_boot_failure")
                                ? before.at("webview_boot_failure")
                                : 0u;
  // Other test processes share the logs: this process's lines carry its own detail text.
  const std::string second = "second-" + std::to_string(::getpid());
  log_exit_honest(ExitReason::WebviewBootFailure, "first");
  log_exit_honest(ExitReason::WebviewBootFailure, second);

  EXPECT_EQ(fleet_exit_reason_counts().at("webview_boot_failure"), count_before + 2);
  ASSERT_TRUE(fleet_last_exit_intent().has_value());
  EXPECT_EQ(*fleet_last_exit_intent(),
            std::make_pair(std::string("webview_boot_failure"), second));

  std::vector<nlohmann::json> events;
  for (const std::string& line : log_test::read_lines(diagnostic_log::process_log().path())) {
    if (line.find(second) != std::string::npos) events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["cat"], "system");
  EXPECT_EQ(events[0]["msg"], "[exit] reason=webview_boot_failure detail=" + second);
  EXPECT_EQ(events[0]["data"], (nlohmann::json{{"detail", second},
                                               {"event", "process_exit"},
                                               {"reason", "webview_boot_failure"}}));

  // The raw copy lands in the current text log whatever the logger does.
  std::size_t raw_lines = 0;
  for (const std::string& line : log_test::read_lines(logging::active_connector_log_path())) {
    if (line.find("] [exit] reason=webview_boot_failure detail=" + second) != std::string::npos) {
      ++raw_lines;
    }
  }
  EXPECT_GE(raw_lines, 1u);
}

TEST(ProcessExit, only_four_reasons_have_dialog_copy) {
  EXPECT_FALSE(exit_dialog_copy(ExitReason::UserCloseMainWindow, "x").has_value());
  EXPECT_FALSE(exit_dialog_copy(ExitReason::ServiceNormalShutdown, "x").has_value());

  const auto restart = exit_dialog_copy(ExitReason::UpdaterRestartMacos, "11.0.326");
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->title, "Corvane is updating");
  EXPECT_EQ(restart->body,
            "Corvane is restarting into version 11.0.326.\n\nYour library and settings are "
            "unchanged.");

  const auto takeover = exit_dialog_copy(ExitReason::UpdaterInstallTakeover, "11.0.327");
  ASSERT_TRUE(takeover.has_value());
  EXPECT_EQ(takeover->body.substr(0, takeover->body.find("\n\n")),
            "Corvane is restarting to complete an update (v11.0.327).");

  const auto failed = exit_dialog_copy(ExitReason::Webview2BrowserProcessFailed, "code 5");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->title, "Corvane interface component failed");
  EXPECT_NE(failed->body.find("Repair or reinstall the WebView2 runtime:\n" +
                              std::string(kWebview2DownloadUrl)),
            std::string::npos);
  EXPECT_NE(failed->body.find("Diagnostic details: " +
                              logging::active_connector_log_path().string()),
            std::string::npos);
  EXPECT_NE(failed->body.find("From Help \u2192 Export Logs you can send logs to support."),
            std::string::npos);

  const auto exhausted = exit_dialog_copy(ExitReason::Webview2RendererReloadExhausted, "3");
  ASSERT_TRUE(exhausted.has_value());
  EXPECT_EQ(exhausted->title, "Corvane interface failed repeatedly");
  EXPECT_NE(exhausted->body.rfind("Quit Corvane, repair WebView2, then launch again."),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::process_exit
