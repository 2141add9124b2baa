#include "covers/cover_download.hpp"

#include <gtest/gtest.h>

#include "support/counting_listener.hpp"
#include "support/dns_stand_in.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "support/tiny_https_server.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::cover_download {
namespace {

using testing::TinyHttpServer;

std::string raw(int status, const std::string& reason, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class CoverDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TinyHttpServer>([this](const std::string& path) -> std::optional<std::string> {
      const std::string image(200, 'i');
      if (path == "/charset.png") return raw(200, "OK", "Content-Type: image/png; charset=utf-8\r\n", image);
      if (path == "/untyped") return raw(200, "OK", "", image);
      if (path == "/control.png") return raw(200, "OK", "Content-Type: image/png\x01\r\n", image);
      if (path == "/spaced.png") return raw(200, "OK", "Content-Type: image/png ; q=1\r\n", image);
      if (path == "/missing") return raw(404, "Not Found", "Content-Type: text/html\r\n", "gone");
      if (path == "/empty") return raw(200, "OK", "Content-Type: image/jpeg\r\n", "");
      if (path == "/page") return raw(200, "OK", "Content-Type: text/html\r\n", "<html>" + image);
      if (path == "/huge") return raw(200, "OK", "Content-Type: image/jpeg\r\n", std::string(kMaxCoverBytes + 1, 'x'));
      if (path == "/hop") return raw(302, "Found", "Location: /charset.png\r\n", "");
      if (path == "/to-private") return raw(302, "Found", "Location: http://192.168.1.20/cover.jpg\r\n", "");
      if (path == "/to-loopback") return raw(302, "Found", "Location: https://127.0.0.1:" + std::to_string(port_) + "/x\r\n", "");
      if (path == "/loop") return raw(302, "Found", "Location: /loop\r\n", "");
      return raw(500, "Internal Server Error", "", "");
    });
    ASSERT_TRUE(server_->listening());
    port_ = server_->port();
    fence_.test_origin = server_->base();
  }
  std::string url(const std::string& path) const { return server_->base() + path; }
  // The fake host stands in for the web.
  Result<DownloadedCover> fetch(const std::string& path) const {
    return download_cover_image(url(path), kMaxCoverBytes, fence_);
  }

  std::unique_ptr<TinyHttpServer> server_;
  std::uint16_t port_ = 0;
  CoverFetchFence fence_;
};

TEST_F(CoverDownloadTest, answers_give_bytes_and_type_or_the_fixed_errors) {
  auto charset = fetch("/charset.png");
  ASSERT_TRUE(charset.ok()) << charset.error().message;
  EXPECT_EQ(charset->mime, "image/png");
  EXPECT_EQ(charset->bytes.size(), 200u);
  EXPECT_EQ(fetch("/untyped")->mime, "image/jpeg");
  EXPECT_EQ(fetch("/control.png")->mime, "image/jpeg") << "a type with characters outside visible ASCII";
  EXPECT_EQ(fetch("/spaced.png")->mime, "image/png ") << "cut at the semicolon, nothing trimmed";
  EXPECT_EQ(fetch("/missing").error().message, "cover HTTP 404 Not Found");
  EXPECT_EQ(fetch("/empty").error().message, "empty cover response");
  EXPECT_EQ(fetch("/page").error().message, "cover response is not an image: text/html");
  auto huge = fetch("/huge");
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message.find("response body too large"), std::string::npos) << huge.error().message;
  EXPECT_EQ(fetch("/hop")->mime, "image/png");
}

TEST_F(CoverDownloadTest, redirects_are_checked_like_the_first_address) {
  auto to_private = fetch("/to-private");
  ASSERT_FALSE(to_private.ok());
  EXPECT_EQ(to_private.error().message, "cover url refused: 192.168.1.20 is a local or private address");
  auto to_loopback = fetch("/to-loopback");
  ASSERT_FALSE(to_loopback.ok());
  EXPECT_EQ(to_loopback.error().message, "cover url refused: 127.0.0.1 is a local or private address");
  const int before = server_->requests();
  EXPECT_FALSE(fetch("/loop").ok());
  EXPECT_EQ(server_->requests() - before, kMaxRedirects + 1);
}

TEST(CoverDownloadFailure, a_host_that_refuses_the_connection_is_a_cover_fetch_error) {
  std::string origin;
  {
    TinyHttpServer gone([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    origin = gone.base();
  }
  const auto refused = download_cover_image(origin + "/c.jpg", kMaxCoverBytes, CoverFetchFence{origin});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("cover fetch: ")) << refused.error().message;
}

// A cover host's name whose answer changes from one lookup to the next (TTL 0) is judged by the
// address the download connects to: a check that looked the name up apart from the connection
// passed the first answer, and the connection went where the second pointed. The "public" host
// is an address of the test's own namespaces, like everything it talks to.
TEST(CoverDownloadRebinding, a_cover_host_is_judged_by_the_address_the_download_connects_to) {
  corvane::testing::NetnsPair lan("coverdns", {"203.0.113.1/24"}, {"203.0.113.2/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const corvane::testing::NetnsSandbox::Entered inside(lan.local());
  ASSERT_TRUE(inside.inside());
  const std::string name = "covers.corvane.test";
  const std::string image = "\x89PNG\r\n\x1a\n-cover";
  const auto made = corvane::testing::make_inside<corvane::testing::TinyHttpsServer>(
      lan.peer(),
      [&](const std::string&) {
        return corvane::testing::TinyHttpsServer::answer(200, "OK", image, "Content-Type: image/png\r\n");
      },
      "203.0.113.2", std::vector<std::string>{name});
  ASSERT_TRUE(made->listening());
  const corvane::testing::TrustedCa trust(made->ca_file().string());
  // This computer's loopback on the same port, where the second answer leads.
  corvane::testing::CountingListener own_service(made->port());
  ASSERT_TRUE(own_service.listening());
  corvane::testing::DnsStandIn dns(lan.local(), name, {"203.0.113.2", "127.0.0.1"});
  if (!dns.available()) GTEST_SKIP() << "this machine names no IPv4 name server to stand in for";

  const std::string url = "https://" + name + ":" + std::to_string(made->port()) + "/cover.png";
  const auto first = download_cover_image(url);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->bytes, image);
  const auto second = download_cover_image(url);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "cover url refused: " + name + " is a local or private address");
  EXPECT_EQ(own_service.connections(), 0);
  EXPECT_EQ(dns.lookups(), 2);
}

// Cover hosts answer plain http as well as https: a public address is fetched over either, and
// only the address decides.
TEST(CoverDownloadPlainHttp, a_cover_on_a_public_address_is_fetched_over_plain_http) {
  corvane::testing::NetnsPair lan("coverhttp", {"203.0.113.1/24"}, {"203.0.113.2/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const corvane::testing::NetnsSandbox::Entered inside(lan.local());
  ASSERT_TRUE(inside.inside());
  const std::string image = "\x89PNG\r\n\x1a\n-plain-cover";
  const auto host = corvane::testing::make_inside<TinyHttpServer>(
      lan.peer(),
      [&](const std::string&) -> std::optional<std::string> {
        return raw(200, "OK", "Content-Type: image/png\r\n", image);
      },
      "203.0.113.2");
  ASSERT_TRUE(host->listening());
  const auto fetched = download_cover_image("http://203.0.113.2:" + std::to_string(host->port()) + "/cover.png");
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  EXPECT_EQ(fetched->bytes, image);
  EXPECT_EQ(fetched->mime, "image/png");
}

// This computer's own public addresses, IPv4 and IPv6, reach its own services as its loopback
// would: a cover URL, a redirect or a name (AAAA) that leads there is refused without a
// connection, and the check of a cover URL refuses them too.
TEST(CoverDownloadOwnAddress, a_public_address_of_this_computer_is_refused_like_its_loopback) {
  corvane::testing::NetnsPair lan("coverown", {"203.0.113.1/24", "2001:db8:cc::1/64 nodad"}, {"203.0.113.2/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const corvane::testing::NetnsSandbox::Entered inside(lan.local());
  ASSERT_TRUE(inside.inside());
  // One of this computer's TLS services would answer here; any connection is counted.
  corvane::testing::CountingListener own_service;
  ASSERT_TRUE(own_service.listening());
  const std::string port = std::to_string(own_service.port());
  const std::string name = "own-covers.corvane.test";
  corvane::testing::DnsStandIn dns(lan.local(), name, {"2001:db8:cc::1"});
  std::vector<std::string> urls;
  for (const char* host : {"203.0.113.1", "[2001:db8:cc::1]", "[2001:DB8:CC:0::1]", "[::ffff:203.0.113.1]"}) {
    urls.push_back(std::string("https://") + host + ":" + port + "/cover.png");
  }
  if (dns.available()) urls.push_back("https://" + name + ":" + port + "/cover.png");
  // The stand-in for the web sends "/N" to the N-th URL.
  TinyHttpServer origin([&](const std::string& path) -> std::optional<std::string> {
    return raw(302, "Found", "Location: " + urls.at(std::stoul(path.substr(1))) + "\r\n", "");
  });
  ASSERT_TRUE(origin.listening());
  const CoverFetchFence fence{origin.base()};

  const auto expect_refused = [](const Status& refused, const std::string& url) {
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error().code, "cover_refused") << url << ": " << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(" is a local or private address")) << refused.error().message;
  };
  for (std::size_t index = 0; index < urls.size(); ++index) {
    for (const std::string& first : {urls[index], origin.base() + "/" + std::to_string(index)}) {
      const auto downloaded = download_cover_image(first, kMaxCoverBytes, fence);
      expect_refused(downloaded.ok() ? Status{} : Status(downloaded.error()), first);
    }
    expect_refused(check_cover_url(urls[index]), urls[index]);
  }
  EXPECT_EQ(own_service.connections(), 0);
}

TEST(CoverUrlCheck, only_http_and_https_to_public_addresses_pass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://8.8.8.8/cover.jpg", true},
      {"https://[2001:4860:4860::8888]/c.jpg", true},
      {"http://8.8.8.8/cover.jpg", true},
      {"HTTP://8.8.8.8/cover.jpg", true},
      {"http://127.0.0.1/cover.jpg", false},
      {"http://192.168.0.10/cover.jpg", false},
      {"ftp://8.8.8.8/cover.jpg", false},
      {"https://127.0.0.1/cover.jpg", false},
      {"https://10.0.0.7/cover.jpg", false},
      {"https://172.20.1.1/cover.jpg", false},
      {"https://192.168.0.10/cover.jpg", false},
      {"https://169.254.169.254/latest", false},
      {"https://100.64.0.1/x", false},
      {"https://0.0.0.0/x", false},
      {"https://[::1]/x", false},
      {"https://[fe80::1]/x", false},
      {"https://[fd00::5]/x", false},
      {"https://[::ffff:127.0.0.1]/x", false},
      {"https://localhost/x", false},
      {"not a url", false},
      {"/relative/cover.jpg", false},
  };
  for (const auto& [text, allowed] : cases) EXPECT_EQ(check_cover_url(text).ok(), allowed) << text;
}

}  // namespace
}  // namespace corvane::cover_download
