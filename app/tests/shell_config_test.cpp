#include "shell_config.hpp"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(ShellConfig, allowed_origins_match_exactly_and_refuse_look_alikes) {
  Result<platform::shell::OriginAllowList> list =
      platform::shell::OriginAllowList::from_patterns(allowed_origin_patterns());
  ASSERT_TRUE(list.ok()) << list.error().message;
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const Case& c : {
           Case{"corvane-app://localhost", true},
           Case{"http://corvane-app.localhost", true},
           Case{"https://corvane-app.localhost", true},
           Case{"corvane-transport://localhost", true},
           Case{"https://app.corvane.io", true},
           Case{"https://staging.corvane.io", true},
           Case{"https://pr-12.preview.corvane.io", true},
           Case{"https://corvane-app.localhost.evil.example", false},
           Case{"http://corvane-app.localhost:1", false},
           Case{"http://corvane-app.localhost.", false},
           Case{"http://evilcorvane-app.localhost", false},
           Case{"https://app.corvane.io.evil.example", false},
           Case{"http://app.corvane.io", false},
           Case{"https://app.corvane.io:8443", false},
           Case{"https://a.b.preview.corvane.io", false},
           Case{"https://preview.corvane.io.evil.example", false},
           Case{"corvane-app://localhost:8080", false},
           Case{"http://127.0.0.1:8888", false},
           Case{"null", false},
       }) {
    EXPECT_EQ(list->allows(std::string_view(c.origin)), c.allowed) << c.origin;
  }
}

// The pages that get the document-start scripts: the exact origins, in a page location's form.
TEST(ShellConfig, exact_page_origins_leave_out_the_wildcard_deployments) {
  EXPECT_EQ(exact_page_origins(),
            (std::vector<std::string>{"https://app.corvane.io", "https://staging.corvane.io", "https://preview.corvane.io",
                                      "https://next.corvane.io", "https://web.corvane.io", "corvane-app://localhost",
                                      "http://corvane-app.localhost", "https://corvane-app.localhost",
                                      "corvane-transport://localhost"}));
}

TEST(ShellConfig, main_window_is_the_one_labelled_main) {
  const ShellConfiguration configuration = make_shell_configuration();
  EXPECT_EQ(configuration.main_window.label, "main");
  EXPECT_EQ(configuration.main_window.title, "Corvane");
  EXPECT_EQ(configuration.main_window.width, 1280);
  EXPECT_EQ(configuration.main_window.height, 800);
  // Opens empty; the boot's launch navigates it to the UI.
  EXPECT_TRUE(configuration.main_window.url.empty());
}

}  // namespace
}  // namespace corvane::app
