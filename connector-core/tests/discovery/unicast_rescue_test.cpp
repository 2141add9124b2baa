// The unicast rescue probe against a device at an address of a namespace of its own: the
// location its unicast M-SEARCH answer names comes first and ends the rescue when its
// description is accepted; otherwise the fixed descriptor URLs follow in their order until one
// is accepted, and every attempt is recorded.

#include "discovery/unicast_rescue.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "registry/raat_code_signing.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/netns_sandbox.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::upnp {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TinyHttpServer;

constexpr const char* kDevice = "10.78.0.2";

std::string description() {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
         "<friendlyName>Rescued Den</friendlyName><manufacturer>Acme</manufacturer><modelName>M1</modelName>"
         "<UDN>uuid:rescued-den</UDN><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><serviceId>x</serviceId>"
         "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/avt</controlURL><eventSubURL>/ev</eventSubURL>"
         "</service></serviceList></device></root>";
}

// Serves the description at `path` and 404 for everything else.
TinyHttpServer::Handler serving_at(std::string path) {
  return [path](const std::string& asked) -> std::optional<std::string> {
    if (asked == path) return TinyHttpServer::answer(200, "OK", description());
    return TinyHttpServer::answer(404, "Not Found", "");
  };
}

// Answers every search that reaches the device's port 1900 with `location`, until dropped.
class SearchResponder {
 public:
  explicit SearchResponder(std::string location) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    ::inet_pton(AF_INET, kDevice, &local.sin_addr);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    thread_ = std::thread([this, location = std::move(location)] {
      while (!stop_.load()) {
        pollfd wait{socket_, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        char buffer[1024];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        if (::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) <= 0) continue;
        const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
                                   "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                                   "USN: uuid:rescued-den::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
        ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  ~SearchResponder() {
    stop_.store(true);
    thread_.join();
    ::close(socket_);
  }
  bool bound() const { return bound_; }

 private:
  int socket_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The caller's context names a rejection summary, which the rescue never writes to.
DescriptionFetchContext fetch_context(std::atomic<int>& rejections) {
  DescriptionFetchContext context;
  context.services = corvane::testing::renderer_probes_without_raat(std::make_shared<raat_code_signing::CodeSigningRecords>());
  context.rejections = [&rejections](std::string_view, std::string_view) { rejections.fetch_add(1); };
  return context;
}

RescueOptions quick() {
  RescueOptions options;
  options.search = UnicastSearchTiming{.sends = 1, .spacing = 10ms, .answer_window = 300ms};
  return options;
}

// "port path outcome" of each attempt recorded for the device.
std::vector<std::string> attempts(const discovery_test::LogWatch& log) {
  const std::regex record(R"(manual_probe ip=10\.78\.0\.2 port=(\d+) path=(\S+) outcome=(\S+))");
  std::vector<std::string> out;
  for (const std::string& line : log.lines_with("[discovery] manual_probe ip=10.78.0.2 ")) {
    std::smatch found;
    if (std::regex_search(line, found, record)) out.push_back(found[1].str() + " " + found[2].str() + " " + found[3].str());
  }
  return out;
}

const std::vector<std::string> kFixedUrls = {
    "38400 /description.xml", "1307 /description.xml", "52100 /description.xml", "49152 /description.xml",
    "8200 /description.xml",  "8200 /rootDesc.xml",    "8080 /description.xml",  "1400 /description.xml",
    "1400 /xml/device_description.xml", "60006 /description.xml", "5000 /description.xml", "2869 /description.xml",
    "49152 /rootDesc.xml"};

TEST(UnicastRescueProbe, an_accepted_search_answer_ends_the_rescue_before_any_descriptor_url) {
  corvane::testing::NetnsSandbox sandbox("rescue", {"10.78.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    TinyHttpServer device(serving_at("/dev.xml"), kDevice);
    TinyHttpServer fixed(serving_at("/xml/device_description.xml"), kDevice, 1400);
    ASSERT_TRUE(device.listening() && fixed.listening());
    SearchResponder search(device.base() + "/dev.xml");
    ASSERT_TRUE(search.bound());
    const auto log = discovery_test::watch_text_log();
    std::atomic<int> rejections{0};
    const auto found = unicast_rescue_probe_ip(kDevice, fetch_context(rejections), quick());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->id, "rescued-den");
    EXPECT_EQ(attempts(log), std::vector<std::string>{"1900 M-SEARCH found"});
    EXPECT_EQ(log.lines_with("outcome=found detail=" + device.base() + "/dev.xml").size(), 1u);
    EXPECT_EQ(fixed.requests(), 0);
  });
}

TEST(UnicastRescueProbe, a_rejected_search_answer_falls_through_to_the_descriptor_urls_in_their_order) {
  corvane::testing::NetnsSandbox sandbox("rescue", {"10.78.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    TinyHttpServer device(serving_at("/dev.xml"), kDevice);
    ASSERT_TRUE(device.listening());
    {
      TinyHttpServer fixed(serving_at("/xml/device_description.xml"), kDevice, 1400);
      ASSERT_TRUE(fixed.listening());
      SearchResponder search(device.base() + "/gone.xml");
      ASSERT_TRUE(search.bound());
      const auto log = discovery_test::watch_text_log();
      std::atomic<int> rejections{0};
      const auto found = unicast_rescue_probe_ip(kDevice, fetch_context(rejections), quick());
      ASSERT_TRUE(found) << found.error().message;
      std::vector<std::string> expected = {"1900 M-SEARCH found", "1900 M-SEARCH descriptor_reject"};
      for (std::size_t i = 0; i < 8; ++i) expected.push_back(kFixedUrls[i] + " reject");
      expected.push_back("1400 /xml/device_description.xml found");
      EXPECT_EQ(attempts(log), expected);
      EXPECT_EQ(rejections.load(), 0) << "the rescue's rejections stay out of the discovery summary";
    }
    // Nothing answers at all: every descriptor URL once, and no rescue.
    const auto log = discovery_test::watch_text_log();
    std::atomic<int> rejections{0};
    EXPECT_FALSE(unicast_rescue_probe_ip(kDevice, fetch_context(rejections), quick()));
    std::vector<std::string> expected;
    for (const std::string& url : kFixedUrls) expected.push_back(url + " reject");
    EXPECT_EQ(attempts(log), expected);
  });
}


TEST(UnicastRescueProbe, a_descriptor_url_that_never_answers_is_recorded_as_a_time_out_with_its_url) {
  corvane::testing::NetnsSandbox sandbox("rescue", {"10.78.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    // The first fixed URL takes the connection and never answers; nothing else listens.
    TinyHttpServer silent([](const std::string&) { return std::optional<std::string>(); }, kDevice, 38400);
    ASSERT_TRUE(silent.listening());
    const auto log = discovery_test::watch_text_log();
    std::atomic<int> rejections{0};
    EXPECT_FALSE(unicast_rescue_probe_ip(kDevice, fetch_context(rejections), quick()));
    std::vector<std::string> expected = {kFixedUrls[0] + " timeout"};
    for (std::size_t i = 1; i < kFixedUrls.size(); ++i) expected.push_back(kFixedUrls[i] + " reject");
    EXPECT_EQ(attempts(log), expected);
    EXPECT_EQ(log.lines_with("outcome=timeout detail=http://10.78.0.2:38400/description.xml").size(), 1u);
    EXPECT_EQ(silent.requests(), 1);
  });
}

}  // namespace
}  // namespace corvane::upnp
