#include "ui_bundle_scheme.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "diagnostics/log_line_time.hpp"
#include "support/ui_bundle_pin.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"
#include "ui_bundle/pin_check.hpp"
#include "ui_bundle/shipped_bundle_identity.hpp"

namespace corvane::app {
namespace {

ui_bundle_update::UiPin test_pin() {
  ui_bundle_update::UiPin pin;
  pin.git_sha = testing::kTestBundleGitSha;
  return pin;
}
const std::string kScript = std::string("<script>window.__CORVANE_UI_BUNDLE_MODE__=\"local\";window.__CORVANE_WEB_BUNDLE_SHA__=\"") +
                            testing::kTestBundleGitSha + "\";</script>";

TEST(UiBundleScheme, serves_bundle_files_and_refuses_paths_out_of_it) {
  char pattern[] = "/tmp/corvane-bundle-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>index</p>";
  std::ofstream(dir / "assets" / "index-1.js") << "let a;";
  std::ofstream(dir / "PIN.json") << "{}";
  std::ofstream(dir / "LICENSE") << "l";
  std::ofstream(dir / "font.WOFF2") << "f";
  const std::string index = kScript + "<p>index</p>";

  struct Case {
    std::optional<std::filesystem::path> bundle;
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {dir, "GET", "/", 200, index, "text/html; charset=utf-8"},
      {dir, "GET", "", 200, index, "text/html; charset=utf-8"},
      {dir, "GET", "/index.html?b=17", 200, index, "text/html; charset=utf-8"},
      {dir, "GET", "/app", 200, index, "text/html; charset=utf-8"},
      {dir, "GET", "/settings/profile", 200, index, "text/html; charset=utf-8"},
      {dir, "GET", "/about.HTML", 200, index, "text/html; charset=utf-8"},
      {dir, "GET", "/assets/missing", 404, "not found", "text/plain; charset=utf-8"},
      {dir, "GET", "/assets/missing.js", 404, "not found", "text/plain; charset=utf-8"},
      {dir, "GET", "/icons/app", 404, "not found", "text/plain; charset=utf-8"},
      {dir, "GET", "/settings.png", 404, "not found", "text/plain; charset=utf-8"},
      {dir, "GET", "/assets/a..b.js", 400, "bad path", "text/plain; charset=utf-8"},
      {dir, "GET", "/PIN.json", 200, "{}", "application/manifest+json"},
      {dir, "GET", "/LICENSE", 200, "l", "application/octet-stream"},
      {dir, "GET", "/font.WOFF2", 200, "f", "font/woff2"},
      {dir, "GET", "//assets/index-1.js", 200, "let a;", "text/javascript; charset=utf-8"},
      {dir, "HEAD", "/assets/index-1.js", 200, "let a;", "text/javascript; charset=utf-8"},
      {dir, "GET", "/../etc/passwd", 400, "bad path", "text/plain; charset=utf-8"},
      {dir, "GET", "/assets/..%2f..%2fx", 400, "bad path", "text/plain; charset=utf-8"},
      {dir, "GET", "/missing.css", 404, "not found", "text/plain; charset=utf-8"},
      {dir, "GET", "/assets", 200, index, "text/html; charset=utf-8"},  // a page route, not assets/
      {dir, "options", "/anything", 204, "", "text/plain"},
      {std::nullopt, "GET", "/index.html", 503, "ui bundle missing", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    platform::shell::SchemeRequest request;
    request.method = c.method;
    request.path = c.path;
    const platform::shell::SchemeResponse response = serve_ui_bundle_request(c.bundle, test_pin(), request);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", c.content_type}, {"Cache-Control", "no-cache"},
        {"Access-Control-Allow-Origin", "corvane-app://localhost"}};
    EXPECT_EQ(response.headers, headers);
  }
  std::filesystem::remove_all(dir);
}

// A page outside the shell that the web view was sent to (a LAN page) cannot read the bundle;
// the shell's own origins can, and each is the one origin its answer allows.
TEST(UiBundleScheme, only_the_shell_origins_may_read_the_bundle) {
  char pattern[] = "/tmp/corvane-bundle-origin-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>index</p>";
  std::ofstream(dir / "PIN.json") << "{\"git_sha\":\"x\"}";
  struct Case {
    const char* origin;
    const char* method;
    int status;
    const char* allowed;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8080", "GET", 403, "corvane-app://localhost"},
      {"http://192.168.1.20:8080", "OPTIONS", 403, "corvane-app://localhost"},
      {"null", "GET", 403, "corvane-app://localhost"},
      {"", "GET", 403, "corvane-app://localhost"},
      {"https://pr-12.preview.corvane.io", "GET", 403, "corvane-app://localhost"},
      {"https://app.corvane.io.evil.example", "GET", 403, "corvane-app://localhost"},
      {"http://corvane-app.localhost:8080", "GET", 403, "corvane-app://localhost"},
      {"corvane-app://localhost", "GET", 200, "corvane-app://localhost"},
      {"https://app.corvane.io", "GET", 200, "https://app.corvane.io"},
      {"http://corvane-app.localhost", "OPTIONS", 204, "http://corvane-app.localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " from " + c.origin);
    platform::shell::SchemeRequest request;
    request.method = c.method;
    request.path = "/PIN.json";
    request.headers = {{"Accept", "*/*"}, {"Origin", c.origin}};
    const auto response = serve_ui_bundle_request(dir, test_pin(), request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response.body, "origin not allowed");
    }
    if (c.status == 200) {
      EXPECT_EQ(response.body, "{\"git_sha\":\"x\"}");
    }
    const auto allowed = std::find_if(response.headers.begin(), response.headers.end(),
                                      [](const auto& header) { return header.first == "Access-Control-Allow-Origin"; });
    ASSERT_NE(allowed, response.headers.end());
    EXPECT_EQ(allowed->second, c.allowed);
  }
  std::filesystem::remove_all(dir);
}

TEST(UiBundleScheme, never_serves_through_a_link_planted_in_the_bundle) {
  char pattern[] = "/tmp/corvane-bundle-link-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const auto dir = root / "bundle";
  std::filesystem::create_directories(dir / "assets");
  std::filesystem::create_directories(root / "outside");
  std::ofstream(dir / "index.html") << "<p>index</p>";
  std::ofstream(dir / "assets" / "index-1.js") << "let a;";
  std::ofstream(root / "outside" / "secret.js") << "stolen";
  std::filesystem::create_symlink(root / "outside" / "secret.js", dir / "assets" / "linked.js");
  std::filesystem::create_symlink("index-1.js", dir / "assets" / "inside-link.js");
  std::filesystem::create_directory_symlink(root / "outside", dir / "shared");

  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/assets/index-1.js", 200, "let a;"},
      {"/assets/linked.js", 404, "not found"},       // a file link out of the tree
      {"/assets/inside-link.js", 404, "not found"},  // even one that stays inside
      {"/shared/secret.js", 404, "not found"},       // a folder link on the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::shell::SchemeRequest request;
    request.method = "GET";
    request.path = c.path;
    const auto response = serve_ui_bundle_request(dir, test_pin(), request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  std::filesystem::remove_all(root);
}

TEST(UiBundleScheme, mode_script_goes_after_the_first_head_or_in_front_once) {
  struct Case {
    const char* page;
    std::string served;
  };
  const Case cases[] = {
      {"<html><head><title>x</title><head>", "<html><head>" + kScript + "<title>x</title><head>"},
      {"<HEAD><p>", kScript + "<HEAD><p>"},
      {"<script>window.__CORVANE_UI_BUNDLE_MODE__='remote'</script>", "<script>window.__CORVANE_UI_BUNDLE_MODE__='remote'</script>"},
      {"<head>\xff", "<head>" + kScript + "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(inject_ui_bundle_mode_script(c.page, test_pin()), c.served);
  }
}

TEST(UiBundleScheme, shipped_identity_is_that_of_the_tree_beside_the_executable) {
  const std::filesystem::path tree = CORVANE_SHIPPED_BUNDLE_DIR;
  auto digest = ui_bundle_update::tree_sha256(tree);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest->tree_sha256, ui_bundle::shipped::kTreeSha256);
  const auto pin = ui_bundle_update::read_pin_file(tree);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(*pin, ui_bundle_update::UiPin::shipped());
  EXPECT_TRUE(pin->is_well_formed());
  EXPECT_TRUE(std::filesystem::is_regular_file(tree / "assets" / ui_bundle::shipped::kEntryScript));
}

// The build dates the shipped tree, so that an install that never updated still refuses a
// signed pin released before it; the refusal comes before any download.
TEST(UiBundleScheme, the_shipped_pin_is_dated_and_refuses_an_older_signed_pin) {
  const auto held = ui_bundle_update::read_pin_file(CORVANE_SHIPPED_BUNDLE_DIR);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->released_at) << "the shipped PIN.json carries no release date";
  EXPECT_TRUE(diagnostics_export::rfc3339_unix_seconds(*held->released_at)) << *held->released_at;

  char pattern[] = "/tmp/corvane-shipped-pin-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  // Its source answers nothing: were it not refused, its download would fail.
  ui_bundle_update::UiPin older{std::string(40, 'b'), "index-old1.js", std::string(64, 'c'), "https://127.0.0.1:9", {}};
  older.released_at = "2020-06-01T00:00:00Z";
  EXPECT_EQ(ui_bundle_update::run_pin_check_with(older, data, *held, false), ui_bundle_update::UpdateOutcome::UpToDate);
  EXPECT_FALSE(std::filesystem::exists(ui_bundle_update::ChannelPaths(data).staging()));
  EXPECT_FALSE(std::filesystem::exists(ui_bundle_update::ChannelPaths(data).live()));
  std::filesystem::remove_all(data);
}

// The beacon names the tree serving now: the remembered one's pin, or the shipped pin's when
// nothing readable is remembered.
TEST(UiBundleScheme, beacon_fields_name_the_tree_in_force) {
  char pattern[] = "/tmp/corvane-beacon-fields-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::filesystem::path tree = root / "tree";
  std::filesystem::create_directories(tree / "assets");
  std::ofstream(tree / "index.html") << "<head></head>";
  std::ofstream(tree / "assets" / "index-u7.js") << "let u;";
  const ui_bundle_update::UiPin updated = testing::write_bundle_pin(tree);
  const ui_bundle_update::UiPin shipped = ui_bundle_update::UiPin::shipped();

  struct Case {
    std::filesystem::path bundle_dir;
    const char* mode;
    ui_bundle_update::UiPin pin;
    const char* source;
  };
  const Case cases[] = {
      {tree, "local", updated, "updated"},
      {CORVANE_SHIPPED_BUNDLE_DIR, "local", shipped, "shipped"},
      {root / "none", "remote_fallback", shipped, "shipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle_dir.string());
    ::setenv("CORVANE_UI_BUNDLE_DIR", c.bundle_dir.c_str(), 1);
    ::setenv("CORVANE_UI_BUNDLE", "local", 1);
    ui_bundle::LaunchResolution resolution;
    resolution.remember_bundle_dir(ui_bundle::BundleSearchRoots{}, root / "data");
    const nlohmann::json fields = ui_bundle_mode_beacon_fields(resolution);
    ::unsetenv("CORVANE_UI_BUNDLE_DIR");
    ::unsetenv("CORVANE_UI_BUNDLE");
    EXPECT_EQ(fields, (nlohmann::json{{"ui_bundle_mode", c.mode},
                                      {"ui_bundle_git_sha", c.pin.git_sha},
                                      {"ui_bundle_hash", c.pin.bundle_hash},
                                      {"ui_bundle_tree_sha256", c.pin.tree_sha256},
                                      {"ui_bundle_source", c.source},
                                      {"ui_bundle_shipped_pin_ok", true}}));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane::app
