// The real connector alone on a /24: its namespace joined by a veth pair to one other host, the
// other 252 addresses silent, no renderer anywhere. Discovery sweeps the subnet and probes
// every host for descriptions, cycle after cycle, on the few threads it starts once: the
// waits sit on sockets, not on a thread per host.

#include <gtest/gtest.h>

#include "net_harness.hpp"

namespace {

using namespace corvane::net_test;
using namespace std::chrono_literals;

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
    // Two direct probes of the whole subnet (eleven descriptor URLs per host each) and the
    // cycles between them; bounded in time whatever happens.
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

}  // namespace
