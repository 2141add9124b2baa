#include "ui_bundle_scheme.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(UiBundleScheme, serves_bundle_files_and_refuses_paths_out_of_it) {
  char pattern[] = "/tmp/corvane-bundle-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>index</p>";
  std::ofstream(dir / "assets" / "index-1.js") << "let a;";

  struct Case {
    std::optional<std::filesystem::path> bundle;
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {dir, "GET", "/", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {dir, "GET", "", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {dir, "GET", "/index.html?b=17", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {dir, "GET", "//assets/index-1.js", 200, "let a;", "text/javascript; charset=utf-8"},
      {dir, "HEAD", "/assets/index-1.js", 200, "let a;", "text/javascript; charset=utf-8"},
      {dir, "GET", "/../etc/passwd", 400, "bad path", "text/plain"},
      {dir, "GET", "/assets/..%2f..%2fx", 400, "bad path", "text/plain"},
      {dir, "GET", "/missing.css", 404, "not found", "text/plain"},
      {dir, "GET", "/assets", 404, "not found", "text/plain"},
      {dir, "options", "/anything", 204, "", "text/plain"},
      {std::nullopt, "GET", "/index.html", 503, "ui bundle missing", "text/plain"},
  };
  for (const Case& c : cases) {
    platform::shell::SchemeRequest request;
    request.method = c.method;
    request.path = c.path;
    const platform::shell::SchemeResponse response = serve_ui_bundle_request(c.bundle, request);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers[0], std::make_pair(std::string("Content-Type"), c.content_type));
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
    const auto response = serve_ui_bundle_request(dir, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane::app
