// The real connector alone on a /24: its namespace joined by a veth pair to one other host, the
// other 252 addresses silent, no renderer anywhere. Discovery sweeps the subnet and probes
// every host for descriptions, cycle after cycle, on the few threads it starts once: the
// waits sit on sockets, not on a thread per host.

#include <gtest/gtest.h>

// Before the harness: Xlib's headers, which it pulls in, define Status as a macro.
#include "peers/fake_renderer_process.hpp"

#include "net_harness.hpp"

namespace {

using namespace corvane::net_test;
using namespace std::chrono_literals;
using corvane::FakeRendererProcess;

// Discovery's own runtime ("corvane-discovery-...", cut to 15 characters by the kernel) and
// the keepalive loops with their probe threads.
const std::vector<std::string> kDiscoveryThreadNames = {"corvane-discove", "keepalive"};
constexpr std::size_t kDiscoveryThreadBudget = 16;

TEST(DiscoveryAtRest, a_quiet_subnet_is_swept_and_probed_on_a_fixed_handful_of_threads) {
  corvane::testing::NetnsPair lan("rest", {"10.78.1.1/24"}, {"10.78.1.2/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  lan.local().run([&] {
    RunningConnector connector(root.path());
    ASSERT_TRUE(connector.started()) << read_whole_file(root.path() / "connector.err");
    ThreadCensus census(connector.pid(), kDiscoveryThreadNames);
    // Two direct probes of the whole subnet (every host asked, those on the link on all eleven
    // descriptor URLs) and the cycles between them; bounded in time whatever happens.
    const auto deadline = std::chrono::steady_clock::now() + 75s;
    while (std::chrono::steady_clock::now() < deadline && connector.running() &&
           connector.log_lines_with("Direct probe complete").size() < 2) {
      census.sample();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(connector.running()) << connector.log_tail();
    ASSERT_GE(connector.log_lines_with("Direct probe complete").size(), 2u) << connector.log_tail();
    EXPECT_FALSE(connector.log_lines_with("Unicast M-SEARCH sweep sent to 1 subnet(s): [\"10.78.1.1-254\"]").empty());
    RecordProperty("discovery_threads_peak", std::to_string(census.peak()));
    RecordProperty("discovery_threads_distinct", std::to_string(census.distinct()));
    EXPECT_LE(census.peak(), kDiscoveryThreadBudget);
    // Threads are made once, not per probe or per fetch.
    EXPECT_LE(census.distinct(), kDiscoveryThreadBudget);
  });
}

// A renderer that answers no search, serving its description on the last of the direct
// probe's candidates: asked only when its host, refusing the first candidate, showed it is
// there.
TEST(DiscoveryAtRest, a_renderer_that_answers_no_search_is_found_on_its_last_probe_port) {
  corvane::testing::NetnsPair lan("restprobe", {"10.78.4.1/24"}, {"10.78.4.2/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  lan.local().run([&] {
    std::unique_ptr<FakeRendererProcess> quiet;
    {
      corvane::testing::NetnsSandbox::Entered peer(lan.peer());
      quiet = std::make_unique<FakeRendererProcess>(std::vector<std::string>{
          "--bind", "10.78.4.2", "--name", "Quiet Renderer", "--udn", "net-quiet", "--no-ssdp", "--http-port",
          "2869"});
    }
    ASSERT_EQ(quiet->location(), "http://10.78.4.2:2869/description.xml");
    RunningConnector connector(root.path());
    ASSERT_TRUE(connector.started()) << read_whole_file(root.path() / "connector.err");
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (std::chrono::steady_clock::now() < deadline && connector.running() &&
           connector.log_lines_with("Direct probe found: Quiet Renderer at 10.78.4.2").empty()) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(connector.log_lines_with("Direct probe found: Quiet Renderer at 10.78.4.2").empty())
        << connector.log_tail();
  });
}

}  // namespace
