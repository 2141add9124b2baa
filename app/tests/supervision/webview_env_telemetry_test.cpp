#include "supervision/webview_env_telemetry.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane::webview_env_telemetry {
namespace {

TEST(WebviewEnvTelemetry, os_release_lines_become_lower_case_keys_with_unquoted_values) {
  struct Case {
    std::string text;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", {{"name", "Debian GNU/Linux"}, {"version_id", "12"}}},
      {"Product Name = Corvane OS \r\n", {{"product_name", "Corvane OS"}}},
      {"# a comment=with equals\nno equals sign\n=no key\n", nlohmann::json::object()},
      {"ID=debian\nID=ubuntu", {{"id", "ubuntu"}}},
      {"PRETTY_NAME='It\\'s \"quoted\"'\nHOME_URL=https://example.org/a=b\n",
       {{"pretty_name", "It's \"quoted\""}, {"home_url", "https://example.org/a=b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(os_release_fields(c.text), c.expected) << c.text;
}

TEST(WebviewEnvTelemetry, host_environment_takes_later_sources_over_earlier_ones_and_reports_the_variables) {
  ::unsetenv("WEBVIEW2_USER_DATA_FOLDER");
  ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  const nlohmann::json os_release = {{"id", "debian"}, {"version_id", "12"}};
  nlohmann::json unset = host_environment(os_release, {{"ui_bundle_mode", "local"}}, "/data/shell");
  EXPECT_EQ(unset, nlohmann::json({{"arch", unset["arch"]},
                                    {"id", "debian"},
                                    {"os", "linux"},
                                    {"profile_path", "/data/shell"},
                                    {"ui_bundle_mode", "local"},
                                    {"version_id", "12"},
                                    {"webview2_additional_browser_args_env", nullptr},
                                    {"webview2_browser_executable_folder", nullptr},
                                    {"webview2_runtime_mode", "system"},
                                    {"webview2_user_data_folder_env", nullptr},
                                    {"webview_engine", "WebKitGTK"}}));
  EXPECT_FALSE(unset["arch"].get<std::string>().empty());

  ::setenv("WEBVIEW2_USER_DATA_FOLDER", "/elsewhere", 1);
  const nlohmann::json set = host_environment(os_release, {{"webview_engine", "from the bundle"}}, "");
  ::unsetenv("WEBVIEW2_USER_DATA_FOLDER");
  EXPECT_EQ(set["webview2_user_data_folder_env"], "/elsewhere");
  EXPECT_EQ(set["webview_engine"], "from the bundle");
  EXPECT_TRUE(set["profile_path"].is_null());
}

}  // namespace
}  // namespace corvane::webview_env_telemetry
