#include "upnp/unicast_msearch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/netns_sandbox.hpp"
#include "upnp/ssdp.hpp"

namespace corvane::upnp {
namespace {

int udp_socket_on(const char* address, std::uint16_t port) {
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &local.sin_addr);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(handle);
    return -1;
  }
  return handle;
}

void answer_to(const char* from_address, const sockaddr_in& to, const std::string& location) {
  const int sender = udp_socket_on(from_address, 0);
  const std::string text = "HTTP/1.1 200 OK\r\nST: ssdp:all\r\nLOCATION: " + location + "\r\n\r\n";
  ::sendto(sender, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(sender);
}

// The asked device answers once with its own location; a second host answers the same
// searcher with a location of its own, and the device itself once with a location on
// another host. Only the first counts.
TEST(UnicastMsearch, only_answers_from_the_asked_address_pointing_at_it_count) {
  corvane::testing::NetnsSandbox sandbox("unicast-msearch", {"10.77.0.1/24", "10.77.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    const int device = udp_socket_on("10.77.0.1", 1900);
    ASSERT_GE(device, 0);
    std::string request;
    std::thread responder([&] {
      pollfd wait{device, POLLIN, 0};
      if (::poll(&wait, 1, 3000) <= 0) return;
      char buffer[1024];
      sockaddr_in searcher{};
      socklen_t size = sizeof searcher;
      const auto got = ::recvfrom(device, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&searcher), &size);
      if (got > 0) request.assign(buffer, static_cast<std::size_t>(got));
      answer_to("10.77.0.2", searcher, "http://10.77.0.2:80/forged.xml");
      answer_to("10.77.0.1", searcher, "http://10.77.0.9:80/elsewhere.xml");
      answer_to("10.77.0.1", searcher, "http://10.77.0.1:49152/description.xml");
      answer_to("10.77.0.1", searcher, "http://10.77.0.1:49152/description.xml");
    });
    UnicastSearchTiming timing;
    timing.answer_window = std::chrono::milliseconds(800);
    const auto locations = unicast_msearch_locations("10.77.0.1", kMediaRendererSearchTarget, timing);
    responder.join();
    ::close(device);
    EXPECT_EQ(locations, (std::vector<std::string>{"http://10.77.0.1:49152/description.xml"}));
    EXPECT_EQ(extract_header(request, "HOST"), "10.77.0.1:1900");
    EXPECT_EQ(extract_header(request, "MX"), "2");
    EXPECT_EQ(extract_header(request, "ST"), kMediaRendererSearchTarget);
  });
}

}  // namespace
}  // namespace corvane::upnp
