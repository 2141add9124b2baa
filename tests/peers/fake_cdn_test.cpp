// The fake CDN against the project's HTTP client: TLS verified against the CA it made at
// start (through SSL_CERT_FILE, never by switching verification off), byte ranges, redirects,
// errors, a stalled body and an origin that ignores Range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "common/net_errors.hpp"
#include "fake_cdn_process.hpp"
#include "support/trusted_ca.hpp"

namespace corvane {
namespace {

using testing::TrustedCa;

std::string generated(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

Result<HttpResponse> fetch(const std::string& url, std::vector<HttpHeader> headers = {}, int redirects = 0,
                           HttpMethod method = HttpMethod::get) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.max_redirects = redirects;
  request.total_timeout = std::chrono::seconds(10);
  return HttpClient().send(std::move(request));
}

TEST(FakeCdn, serves_generated_bytes_and_ranges_over_verified_tls) {
  FakeCdnProcess cdn;
  ASSERT_TRUE(cdn.ready());
  TrustedCa trust(cdn.ca_file());
  const auto base = cdn.base_url();
  ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;

  const auto whole = fetch(base + "/bytes/100000.flac");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Type"), "audio/flac");
  EXPECT_EQ(whole->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->body, generated(0, 100000));

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=1000-1999", 206, "bytes 1000-1999/100000", generated(1000, 1000)},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", generated(99990, 10)},
      {"bytes=-10", 206, "bytes 99990-99999/100000", generated(99990, 10)},
      {"bytes=99990-200000", 206, "bytes 99990-99999/100000", generated(99990, 10)},
      {"bytes=100000-", 416, "bytes */100000", ""},
      {"bytes=0-1,5-6", 200, "", generated(0, 100000)},
  };
  for (const auto& test : cases) {
    const auto answer = fetch(base + "/bytes/100000.flac", {{"Range", test.range}});
    ASSERT_TRUE(answer) << test.range << ": " << answer.error().message;
    EXPECT_EQ(answer->status, test.status) << test.range;
    EXPECT_EQ(std::string(answer->header("Content-Range").value_or("")), test.content_range) << test.range;
    EXPECT_EQ(answer->body, test.body) << test.range;
  }

  // The certificate also names localhost; HEAD answers the length without a body.
  const auto port = base.substr(base.rfind(':'));
  const auto head = fetch("https://localhost" + port + "/bytes/4096.mp3", {}, 0, HttpMethod::head);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->header("Content-Length"), "4096");
  EXPECT_EQ(head->header("Content-Type"), "audio/mpeg");
  EXPECT_TRUE(head->body.empty());

  const auto log = cdn.requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1]["range"], "bytes=1000-1999");
  EXPECT_EQ(log[1]["status"], 206);
  EXPECT_EQ(log[1]["bytes"], 1000);
  EXPECT_EQ(log[1]["peer"], "127.0.0.1");
}

TEST(FakeCdn, untrusted_without_its_ca) {
  FakeCdnProcess cdn;
  FakeCdnProcess other;
  ASSERT_TRUE(cdn.ready() && other.ready());
  for (const std::string& trusted : {std::string(), other.ca_file()}) {
    TrustedCa trust(trusted);
    const auto answer = fetch(cdn.base_url() + "/bytes/10");
    ASSERT_FALSE(answer) << "trusted " << trusted;
    EXPECT_NE(answer.error().message.find(net_errors::kErrorSendingRequest), std::string::npos)
        << answer.error().message;
  }
  // The server saw the handshake fail: nothing was served.
  EXPECT_TRUE(cdn.requests().empty());
}

TEST(FakeCdn, redirects_errors_stalls_and_ignored_ranges_on_demand) {
  const auto root = std::filesystem::temp_directory_path() / ("corvane-cdn-root-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "song.wav", std::ios::binary) << "RIFF-not-really";
  FakeCdnProcess cdn({"--root", root.string()});
  ASSERT_TRUE(cdn.ready());
  TrustedCa trust(cdn.ca_file());
  const auto base = cdn.base_url();

  const auto followed = fetch(base + "/redirect/2/files/song.wav", {}, 5);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "RIFF-not-really");
  EXPECT_EQ(followed->effective_url, base + "/files/song.wav");
  EXPECT_EQ(followed->header("Content-Type"), "audio/wav");
  const auto first_hop = fetch(base + "/redirect/2/files/song.wav");
  ASSERT_TRUE(first_hop);
  EXPECT_EQ(first_hop->status, 302);
  EXPECT_EQ(first_hop->header("Location"), base + "/redirect/1/files/song.wav");

  for (const auto& [target, status] : std::vector<std::pair<std::string, int>>{
           {"/files/missing.flac", 404}, {"/files/../song.wav", 404}, {"/nothing", 404},
           {"/status/503/bytes/10", 503}, {"/status/x/bytes/10", 400}}) {
    const auto answer = fetch(base + target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, status) << target;
  }

  const auto whole = fetch(base + "/ignore-range/bytes/5000", {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 5000u);

  HttpRequest stalled;
  stalled.url = base + "/stall/1000/bytes/100000.flac";
  stalled.total_timeout = std::chrono::milliseconds(1500);
  std::uint64_t received = 0;
  stalled.on_body_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto answer = HttpClient().send(std::move(stalled));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find(net_errors::kTimedOut), std::string::npos) << answer.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_EQ(received, 1000u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane
