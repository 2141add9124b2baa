// The real connector on a LAN with a hostile host (a NetnsPair: the connector on one side; the
// hostile host, a third host and an honest renderer on the other). SSDP datagrams are anyone's
// to send: the connector fetches descriptions only from the address that announced them, keeps
// what a flood leaves behind bounded, writes what peers sent into its log escaped, and still
// finds the honest renderer.

#include <gtest/gtest.h>

// Before the harness: Xlib's headers, which it pulls in, define Status as a macro.
#include "peers/fake_renderer_process.hpp"
#include "support/tiny_http_server.hpp"

#include "net_harness.hpp"

namespace {

using namespace corvane::net_test;
using namespace std::chrono_literals;
using corvane::FakeRendererProcess;
using corvane::testing::NetnsSandbox;
using corvane::testing::TinyHttpServer;

TinyHttpServer::Handler not_found() {
  return [](const std::string&) -> std::optional<std::string> { return TinyHttpServer::answer(404, "Not Found", ""); };
}

// Waits until `done` holds, the connector ends or `limit` passes; true when `done` held.
bool wait_for(RunningConnector& connector, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && connector.running()) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(HostileSsdp, descriptions_are_fetched_only_from_the_address_that_announced_them) {
  corvane::testing::NetnsPair lan("ssdp3rd", {"10.78.2.1/24"},
                                  {"10.78.2.2/24", "10.78.2.3/24", "10.78.2.4/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  lan.local().run([&] {
    // This computer's own address and a third LAN host, each with an HTTP server that counts.
    TinyHttpServer own_address(not_found(), "10.78.2.1");
    std::unique_ptr<TinyHttpServer> third_host;
    std::unique_ptr<LyingResponder> liar;
    std::unique_ptr<FakeRendererProcess> honest;
    const auto third_location = [&] { return third_host->base() + "/description.xml"; };
    {
      NetnsSandbox::Entered peer(lan.peer());
      third_host = std::make_unique<TinyHttpServer>(not_found(), "10.78.2.3");
      liar = std::make_unique<LyingResponder>("10.78.2.2", std::vector<std::string>{
                                                               third_location(), own_address.base() + "/d.xml"});
      honest = std::make_unique<FakeRendererProcess>(std::vector<std::string>{
          "--bind", "10.78.2.4", "--name", "Honest Renderer", "--udn", "net-honest", "--notify-interval", "1"});
    }
    ASSERT_TRUE(own_address.listening() && third_host->listening());
    ASSERT_FALSE(honest->location().empty());

    // The hostile host announces the other two, and says goodbye with control bytes.
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
      NetnsSandbox::Entered peer(lan.peer());
      const int socket = bound_udp_socket("10.78.2.2", 0);
      const std::string byebye =
          std::string("NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:byebye\r\n"
                      "USN: uuid:evil") +
          std::string("\0\rINFO forged\x1b[2J", 17) + "::urn:x\r\n\r\n";
      while (!stop) {
        send_datagram(socket, notify_alive(third_location()), "10.78.2.1", 1900);
        send_datagram(socket, notify_alive(own_address.base() + "/d.xml"), "10.78.2.1", 1900);
        send_datagram(socket, byebye, "10.78.2.1", 1900);
        std::this_thread::sleep_for(300ms);
      }
      ::close(socket);
    });

    RunningConnector connector(root.path());
    ASSERT_TRUE(connector.started()) << read_whole_file(root.path() / "connector.err");
    ThreadCensus census(connector.pid(), {"corvane-discove", "keepalive"});
    const bool found = wait_for(
        connector,
        [&] {
          census.sample();
          return !connector.log_lines_with("Discovered: Honest Renderer at 10.78.2.4").empty() &&
                 connector.log_lines_with("unique locations collected").size() >= 3;
        },
        45s);
    stop = true;
    announcer.join();

    EXPECT_TRUE(found) << connector.log_tail();
    EXPECT_GT(liar->searches_answered(), 0);
    EXPECT_EQ(third_host->requests(), 0);
    EXPECT_EQ(own_address.requests(), 0);
    // With a renderer to fetch, describe and supervise, discovery stays within its threads.
    EXPECT_LE(census.peak(), 16u);

    const auto byebyes = connector.log_lines_with("NOTIFY byebye for MediaRenderer");
    ASSERT_FALSE(byebyes.empty()) << connector.log_tail();
    EXPECT_NE(byebyes.front().find("USN=Some(\"uuid:evil\\x00\\x0dINFO forged\\x1b[2J::urn:x\")"), std::string::npos)
        << byebyes.front();
    EXPECT_EQ(connector.log().find_first_of(std::string("\x1b\r\0", 3)), std::string::npos);
  });
}

TEST(HostileSsdp, a_notify_flood_leaves_memory_flat_and_the_real_renderer_is_still_found) {
  corvane::testing::NetnsPair lan("ssdpflood", {"10.78.3.1/24"},
                                  {"10.78.3.2/24", "10.78.3.3/24", "10.78.3.4/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  lan.local().run([&] {
    std::unique_ptr<TinyHttpServer> hostile_own;
    std::unique_ptr<TinyHttpServer> third_host;
    {
      NetnsSandbox::Entered peer(lan.peer());
      hostile_own = std::make_unique<TinyHttpServer>(not_found(), "10.78.3.2");
      third_host = std::make_unique<TinyHttpServer>(not_found(), "10.78.3.3");
    }
    ASSERT_TRUE(hostile_own->listening() && third_host->listening());

    RunningConnector connector(root.path());
    ASSERT_TRUE(connector.started()) << read_whole_file(root.path() / "connector.err");
    // Memory settles once the window and the first discovery cycles are up.
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(connector.running()) << connector.log_tail();
    const long before = resident_kilobytes(connector.pid());

    // 60,000 announcements with distinct LOCATIONs over ten seconds: half name a third host's
    // server, half the hostile host's own.
    constexpr int kDatagrams = 60000;
    std::atomic<bool> flood_done{false};
    std::thread flood([&] {
      NetnsSandbox::Entered peer(lan.peer());
      const int socket = bound_udp_socket("10.78.3.2", 0);
      for (int i = 0; i < kDatagrams; ++i) {
        const std::string location = (i % 2 == 0 ? third_host->base() : hostile_own->base()) + "/d" +
                                     std::to_string(i) + ".xml";
        send_datagram(socket, notify_alive(location), "10.78.3.1", 1900);
        if (i % 600 == 599) std::this_thread::sleep_for(100ms);
      }
      ::close(socket);
      flood_done = true;
    });
    std::this_thread::sleep_for(1s);
    std::unique_ptr<FakeRendererProcess> renderer;
    {
      NetnsSandbox::Entered peer(lan.peer());
      renderer = std::make_unique<FakeRendererProcess>(std::vector<std::string>{
          "--bind", "10.78.3.4", "--name", "Flood Survivor", "--udn", "net-survivor", "--notify-interval", "1"});
    }
    const bool found = wait_for(
        connector, [&] { return flood_done && !connector.log_lines_with("Discovered: Flood Survivor").empty(); },
        45s);
    flood.join();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(connector.running()) << connector.log_tail();
    const long after = resident_kilobytes(connector.pid());

    EXPECT_TRUE(found) << connector.log_tail();
    EXPECT_EQ(third_host->requests(), 0);
    // The hostile host gets at most its share of fetches per cycle.
    const auto cycles = connector.log_lines_with("unique locations collected").size();
    EXPECT_LE(hostile_own->requests(), static_cast<int>(16 * cycles)) << cycles << " cycles";
    EXPECT_FALSE(connector.log_lines_with("announcements dropped since the last cycle").empty())
        << connector.log_tail();
    RecordProperty("rss_before_kb", std::to_string(before));
    RecordProperty("rss_after_kb", std::to_string(after));
    EXPECT_GT(before, 0);
    EXPECT_LE(after, before * 12 / 10 + 16 * 1024) << "RSS " << before << " kB before, " << after << " kB after";
  });
}

}  // namespace
