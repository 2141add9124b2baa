// The switch to the alternate API host against the fake cloud over real sockets: handshake
// resets on the primary host probe the web host, latch, retry on the alternate host and report
// the filter once; a refused connection, an unanswered probe's report and an HTTP status do
// not go that way.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/api_hostname.hpp"
#include "fake_cloud_process.hpp"
#include "fleet/fleet_upload_loop.hpp"
#include "logging/diagnostic_log.hpp"
#include "net/backend_origin.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::api_hostname {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFleetKey = "fleet-key-for-tests-000000";

std::size_t filter_beacons() {
  std::ifstream file(diagnostic_log::process_log().path());
  std::size_t count = 0;
  for (std::string line; std::getline(file, line);) count += line.find("\"isp_hostname_filter\"") != std::string::npos;
  return count;
}

// The cloud's origins as this process's backend settings, with its CA trusted.
class CloudHosts {
 public:
  explicit CloudHosts(const FakeCloudProcess& cloud, const std::string& web_origin)
      : trust_(cloud.ca_file()) {
    ::setenv("CORVANE_API_ORIGIN", cloud.origin("api").c_str(), 1);
    ::setenv("CORVANE_ALTERNATE_API_ORIGIN", cloud.origin("alternate-api").c_str(), 1);
    ::setenv("CORVANE_ALTERNATE_WEB_ORIGIN", web_origin.c_str(), 1);
    ::setenv("CORVANE_FLEET_KEY", kFleetKey, 1);
  }
  ~CloudHosts() {
    for (const char* name : {"CORVANE_API_ORIGIN", "CORVANE_ALTERNATE_API_ORIGIN", "CORVANE_ALTERNATE_WEB_ORIGIN",
                             "CORVANE_FLEET_KEY"}) {
      ::unsetenv(name);
    }
  }

 private:
  testing::TrustedCa trust_;
};

FakeCloudProcess start_cloud(const std::string& primary_handshake, bool with_web) {
  std::vector<std::string> arguments = {"--api", "127.0.0.3", "--alternate-api", "127.0.0.4", "--fleet-key", kFleetKey,
                                        "--primary-handshake", primary_handshake};
  if (with_web) arguments.insert(arguments.end(), {"--web", "127.0.0.5"});
  return FakeCloudProcess(std::move(arguments));
}

Result<HttpResponse> send_match(HostFallback& program, const std::string& path = "/api/devices/match?name=Den") {
  HttpRequest primary;
  primary.url = url_for_auth_or_log_upload(program, backend_origin::api_origin() + path);
  primary.total_timeout = 5s;
  HttpRequest alternate = primary;
  alternate.url = rewrite_to_fallback(primary.url);
  return send_with_isp_fallback(program, std::move(primary), std::move(alternate), HttpClient());
}

// Listener and outcome of every request the cloud logged.
std::vector<std::string> outcomes(const FakeCloudProcess& cloud) {
  std::vector<std::string> seen;
  for (const auto& event : cloud.events("request")) {
    seen.push_back(event["listener"].get<std::string>() + " " + event.value("path", "") + " " +
                   event["outcome"].dump());
  }
  return seen;
}

TEST(ApiHostnamePeer, a_filtered_primary_is_reported_once_and_the_process_moves_to_the_alternate_host) {
  auto cloud = start_cloud("reset", true);
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  const CloudHosts hosts(cloud, cloud.origin("web"));
  const auto beacons_before = filter_beacons();
  HostFallback program;

  const auto first = send_match(program);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(fallback_latched(program));
  EXPECT_EQ(filter_beacons(), beacons_before + 1);

  // Latched: the poll goes to the alternate host first; a request still aimed at the primary
  // host fails at once, without a second probe or report.
  fleet_diagnostics::poll_pending_request(program, "not-a-token", nullptr);
  HttpRequest aimed_at_primary;
  aimed_at_primary.url = cloud.origin("api") + "/api/devices/match?name=Den";
  aimed_at_primary.total_timeout = 5s;
  HttpRequest alternate = aimed_at_primary;
  alternate.url = rewrite_to_fallback(aimed_at_primary.url);
  const auto latched = send_with_isp_fallback(program, std::move(aimed_at_primary), std::move(alternate), HttpClient());
  EXPECT_FALSE(latched);
  EXPECT_EQ(filter_beacons(), beacons_before + 1);

  EXPECT_EQ(outcomes(cloud), (std::vector<std::string>{
                                 R"(api  "handshake_reset")",
                                 "web / 404",
                                 "alternate-api /api/devices/match 200",
                                 "alternate-api /api/fleet/diagnostics/poll 401",
                                 R"(api  "handshake_reset")",
                             }));
}

TEST(ApiHostnamePeer, refusals_unanswered_probes_and_http_statuses_never_report_a_filter) {
  struct Case {
    std::string primary_handshake;
    bool with_web;
    std::string path;
    bool latches;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"refuse", true, "/api/devices/match?name=Den", false, {}},
      {"reset", false, "/api/devices/match?name=Den", true,
       {R"(api  "handshake_reset")", "alternate-api /api/devices/match 200"}},
      {"complete", true, "/api/fleet/diagnostics/poll", false, {"api /api/fleet/diagnostics/poll 401"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary_handshake + (c.with_web ? " with web host" : " without web host") + " " + c.path);
    auto cloud = start_cloud(c.primary_handshake, c.with_web);
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    // Without a web role the probe meets a closed port on an address nothing listens on.
    const CloudHosts hosts(cloud, c.with_web ? cloud.origin("web") : "https://127.0.0.6:9");
    const auto beacons_before = filter_beacons();
    HostFallback program;

    const auto answer = send_match(program, c.path);
    if (c.primary_handshake == "refuse") {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().message.find("connection refused"), std::string::npos) << answer.error().message;
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
    }
    EXPECT_EQ(fallback_latched(program), c.latches);
    EXPECT_EQ(filter_beacons(), beacons_before);
    EXPECT_EQ(outcomes(cloud), c.outcomes);
  }
}

}  // namespace
}  // namespace corvane::api_hostname
