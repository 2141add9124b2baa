#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport_scheme.hpp"

namespace corvane::app::transport_scheme {
namespace {

using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

SchemeRequest request_from(std::string method, std::string origin) {
  SchemeRequest request;
  request.method = std::move(method);
  request.uri = "corvane-transport://localhost/anything";
  request.path = "/anything";
  if (!origin.empty()) request.headers.emplace_back("Origin", std::move(origin));
  return request;
}

TEST(TransportScheme, get_and_options_answer_at_once) {
  const auto got = answer_at_once(request_from("get", ""), "https://app.corvane.io");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"ok":true,"path":"/anything","scheme":"corvane-transport"})");
  const auto preflight = answer_at_once(request_from("OPTIONS", ""), "corvane-app://localhost");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_TRUE(preflight->body.empty());
  EXPECT_EQ(header(*preflight, "Access-Control-Allow-Origin"), "corvane-app://localhost");
  EXPECT_EQ(header(*preflight, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header(*preflight, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_FALSE(answer_at_once(request_from("POST", ""), "x"));
  EXPECT_FALSE(answer_at_once(request_from("PUT", ""), "x"));
}

TEST(TransportScheme, only_ui_origins_may_run_commands) {
  struct Case {
    std::string origin;
    bool ui;
  };
  const std::vector<Case> cases = {{"corvane-app://localhost", true},
                                   {" corvane-app://localhost ", true},
                                   {"https://evil.example", false},
                                   {"null", false},
                                   {"corvane-app://localhost\x7f", false},
                                   {"", false}};
  for (const auto& c : cases) {
    const auto origin = request_origin(request_from("POST", c.origin));
    EXPECT_EQ(ui_origin(origin).has_value(), c.ui) << c.origin;
    EXPECT_EQ(cors_origin_for(origin), c.ui ? "corvane-app://localhost" : "https://app.corvane.io") << c.origin;
  }
  const auto refused = refuse_invocation("https://app.corvane.io");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), "https://app.corvane.io");
}

TEST(TransportScheme, path_used_is_recorded_only_after_a_200) {
  struct Case {
    local_transport_http::InvokeEnvelope envelope;
    std::size_t records;
  };
  const Case cases[] = {{{200, {{"ok", true}, {"result", nullptr}}}, 1},
                        {{500, {{"error", "missing rendererId"}, {"ok", false}}}, 0},
                        {{400, {{"error", "invalid json"}, {"ok", false}}}, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> recorded;
    const InvocationRunner runner{[&](std::string_view) { return c.envelope; },
                                  [&](std::string_view command) { recorded.emplace_back(command); }};
    const auto response = answer_invocation(R"({"command":"pause"})", "corvane-app://localhost", runner);
    EXPECT_EQ(response.status, c.envelope.status);
    EXPECT_EQ(response.body, c.envelope.body.dump());
    EXPECT_EQ(header(response, "Content-Type"), "application/json");
    EXPECT_EQ(recorded.size(), c.records);
  }
}

}  // namespace
}  // namespace corvane::app::transport_scheme

#include "local_transport_setup.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "platform/shell.hpp"

namespace corvane::app::local_transport {
namespace {

TEST(TransportSpinePages, only_the_shells_own_origins_get_the_token) {
  EXPECT_EQ(allowed_page_origin("corvane-app://localhost/index.html"), "corvane-app://localhost");
  EXPECT_EQ(allowed_page_origin("https://app.corvane.io/player"), "https://app.corvane.io");
  for (const char* url : {"https://evil.example/", "http://app.corvane.io/", "about:blank", "file:///tmp/x.html"}) {
    EXPECT_EQ(allowed_page_origin(url), std::nullopt) << url;
  }
}

// The first load of a shell page logs that the spine is active and whether the page may call
// the loopback invoke route; the hosted shell's https page may not.
TEST(TransportSpinePages, the_spine_active_line_says_whether_the_page_is_loopback_safe) {
  char pattern[] = "/tmp/corvane-spine-line-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  logging::init_rotating_logger_inner(data / "logs", logging::kBaseName, false, false);
  const auto log_path = data / "logs" / logging::kActiveLogFileName;
  const struct {
    const char* page;
    const char* line;
  } cases[] = {{"corvane-app://localhost/index.html", "tier1_safe=true (#514)"},
               {"https://app.corvane.io/player", "tier1_safe=false (#514)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = c.page;
    platform::shell::Builder builder("com.quentra.corvane.test");
    builder.data_dir(data / "app")
        .window({"main", "Corvane", 320, 240, "corvane-app://localhost/index.html"})
        .uri_scheme("corvane-app", [](const platform::shell::AppHandle&, platform::shell::SchemeRequest,
                                      platform::shell::SchemeResponder responder) {
          responder.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><p>shell</p>"});
        })
        .on_page_load([page](const platform::shell::Window& window, const platform::shell::PageLoadEvent& event) {
          if (event.phase != platform::shell::PageLoadPhase::Finished) return;
          inject_spine_on_page_load(window, {platform::shell::PageLoadPhase::Finished, page, false});
          if (const auto app = window.app()) app->exit(0);
        });
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(built->run(), 0);
    std::ifstream file(log_path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto at = text.rfind("local transport spine active");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find(c.line, at), std::string::npos) << text.substr(at);
  }
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
}

}  // namespace
}  // namespace corvane::app::local_transport
