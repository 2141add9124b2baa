// The page's boot reports as it sends them: the auto-reload opt-in, the bundle identity that
// feeds the freshness check, and the paint report; each rejects bad arguments without effect.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/frontend_freshness_loops.hpp"
#include "commands/routed_command.hpp"
#include "logging/diagnostic_log.hpp"

namespace corvane::app {
namespace {

using nlohmann::json;

std::string diagnostic_log_text() {
  std::ifstream in(diagnostic_log::process_log().path(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A shell built and not run, with no runtime: its page's reports reach its own freshness
// state and no manifest is fetched.
class CommandsApp {
 public:
  CommandsApp() {
    char pattern[] = "/tmp/corvane-boot-commands-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) data_ = pattern;
    auto built = platform::shell::Builder("com.quentra.corvane.test").data_dir(data_).build();
    if (built) app_.emplace(std::move(*built));
  }
  ~CommandsApp() {
    app_.reset();
    if (!data_.empty()) std::filesystem::remove_all(data_);
  }
  CommandsApp(const CommandsApp&) = delete;
  CommandsApp& operator=(const CommandsApp&) = delete;

  bool built() const { return app_.has_value(); }
  CommandContext context() const {
    CommandContext context;
    context.app = app_->handle();
    return context;
  }
  frontend_freshness::FrontendFreshness& freshness() const { return frontend_freshness::app_freshness(app_->handle()); }

 private:
  std::filesystem::path data_;
  std::optional<platform::shell::App> app_;
};

TEST(WebViewBootCommands, the_opt_in_flag_is_stored_and_a_bad_argument_changes_nothing) {
  const CommandsApp app;
  ASSERT_TRUE(app.built());
  auto& freshness = app.freshness();
  const CommandContext context = app.context();
  struct Case {
    json args;
    bool resolved;
    bool flag_after;
  };
  const Case cases[] = {
      {{{"enabled", true}}, true, true},
      {{{"enabled", "0"}}, false, true},
      {json::object(), false, true},
      {{{"enabled", false}}, true, false},
      {{{"enabled", nullptr}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto answer = routed_command::call("frontend_freshness_note_auto_reload_flag", c.args, context);
    EXPECT_EQ(answer.resolved, c.resolved) << answer.value;
    if (c.resolved) {
      EXPECT_TRUE(answer.value.is_null());
    } else {
      EXPECT_NE(answer.value.get<std::string>().find("invalid args `enabled`"), std::string::npos);
    }
    EXPECT_EQ(freshness.auto_reload_enabled(), c.flag_after);
  }
}

TEST(WebViewBootCommands, reports_from_one_apps_page_leave_another_apps_freshness_alone) {
  const CommandsApp reporting;
  const CommandsApp other;
  ASSERT_TRUE(reporting.built() && other.built());
  EXPECT_TRUE(routed_command::call("frontend_freshness_note_auto_reload_flag", {{"enabled", true}}, reporting.context())
                  .resolved);
  EXPECT_TRUE(routed_command::call("webview_report_bundle_sha",
                                   {{"url", "u"}, {"sha", ""}, {"bundleHash", "assets/index-A1b.js"}},
                                   reporting.context())
                  .resolved);
  EXPECT_TRUE(reporting.freshness().auto_reload_enabled());
  EXPECT_EQ(reporting.freshness().loaded_bundle_hash(), "index-A1b.js");
  EXPECT_FALSE(other.freshness().auto_reload_enabled());
  EXPECT_EQ(other.freshness().loaded_bundle_hash(), std::nullopt);
}

TEST(WebViewBootCommands, a_bundle_report_sets_the_loaded_hash_and_writes_its_beacon) {
  const CommandsApp app;
  ASSERT_TRUE(app.built());
  auto& freshness = app.freshness();
  const CommandContext context = app.context();
  const auto answer = routed_command::call(
      "webview_report_bundle_sha",
      {{"url", "https://app.example/?b=1"}, {"sha", ""}, {"bundleHash", "assets/index-Z9x.js"}}, context);
  EXPECT_TRUE(answer.resolved) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(freshness.loaded_bundle_hash(), "index-Z9x.js");
  EXPECT_NE(diagnostic_log_text().find("[WebView] loaded url=https://app.example/?b=1 web_bundle_sha=unknown "
                                       "web_bundle_hash=assets/index-Z9x.js"),
            std::string::npos);

  // Without a bundle hash, or with one of another form, the loaded hash stays.
  for (const json& args : {json{{"url", "u"}, {"sha", "abc"}}, json{{"url", "u"}, {"sha", "abc"}, {"bundleHash", "main.js"}}}) {
    EXPECT_TRUE(routed_command::call("webview_report_bundle_sha", args, context).resolved);
    EXPECT_EQ(freshness.loaded_bundle_hash(), "index-Z9x.js");
  }
  for (const json& args : {json{{"sha", "abc"}}, json{{"url", "u"}}, json{{"url", "u"}, {"sha", 7}},
                           json{{"url", "u"}, {"sha", "abc"}, {"bundleHash", 7}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(routed_command::call("webview_report_bundle_sha", args, context).resolved);
  }
}

TEST(WebViewBootCommands, a_paint_report_needs_its_reason) {
  const CommandContext context;
  EXPECT_TRUE(routed_command::call("webview_report_boot_paint", {{"reason", "paint_or_content"}}, context).resolved);
  EXPECT_TRUE(
      routed_command::call("webview_report_boot_paint", {{"reason", "paint_or_content"}, {"data", {{"pass", "t100"}}}}, context)
          .resolved);
  for (const json& args : {json::object(), json{{"reason", 1}}}) {
    const auto answer = routed_command::call("webview_report_boot_paint", args, context);
    EXPECT_FALSE(answer.resolved);
    EXPECT_NE(answer.value.get<std::string>().find("invalid args `reason`"), std::string::npos) << answer.value;
  }
}

}  // namespace
}  // namespace corvane::app
