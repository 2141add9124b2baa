#include "local_output/exclusive_http_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/tiny_http_server.hpp"

namespace corvane::local_output {
namespace {

using corvane::testing::TinyHttpServer;

std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return body;
}

std::string read_all(SeekableHttpReader& reader) {
  std::string out;
  std::uint8_t buffer[1000];
  while (true) {
    auto got = reader.read(buffer);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return out;
}

TEST(HttpDownload, one_fetch_is_shared_and_bytes_past_the_memory_part_come_from_the_spill_file) {
  const std::string body = body_of(300'000);
  TinyHttpServer server([&](const std::string&) { return TinyHttpServer::answer(200, "OK", body, "audio/flac"); });
  const std::string url = server.base() + "/shared.flac";
  DownloadLimits limits;
  limits.memory_bytes = 64 * 1024;
  HttpDownloads downloads;
  auto first = downloads.share(url, limits);
  auto second = downloads.share(url, limits);
  EXPECT_EQ(first, second);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(first->wait_for_len(4096, stop));
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  SeekableHttpReader reader(first, stop_flag);
  EXPECT_EQ(read_all(reader), body);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(first->snapshot_prefix(10), std::vector<std::uint8_t>(body.begin(), body.begin() + 10));
  // Once the fetch is over the next ask starts a fresh one; the old holder keeps its bytes.
  auto third = downloads.share(url, limits);
  for (int wait = 0; wait < 200 && third == first; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    third = downloads.share(url, limits);
  }
  EXPECT_NE(third, first);
  EXPECT_TRUE(third->wait_for_len(body.size(), stop));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(first->len(), body.size());
}

TEST(HttpDownload, errors_caps_and_stops_are_reported_never_taken_for_the_end) {
  TinyHttpServer server([](const std::string& path) -> std::optional<std::string> {
    if (path == "/missing") return TinyHttpServer::answer(404, "Not Found", "");
    return TinyHttpServer::answer(200, "OK", std::string(50'000, 'x'), "audio/flac");
  });
  std::atomic<bool> stop{false};
  HttpDownloads downloads;
  auto missing = downloads.share(server.base() + "/missing");
  const auto waited = missing->wait_for_len(4096, stop);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "HTTP 404 Not Found");
  SeekableHttpReader failing(missing, nullptr);
  std::uint8_t byte = 0;
  EXPECT_FALSE(failing.read({&byte, 1}));

  DownloadLimits tiny;
  tiny.memory_bytes = 1000;
  tiny.total_bytes = 20'000;
  auto capped = downloads.share(server.base() + "/big", tiny);
  const auto over = capped->wait_for_len(1'000'000, stop);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("cap"), std::string::npos) << over.error().message;
  EXPECT_LE(capped->len(), tiny.total_bytes);

  // A reader told to stop gives the end at once; seeking from the end waits for no length.
  auto stop_flag = std::make_shared<std::atomic<bool>>(true);
  SeekableHttpReader stopped(capped, stop_flag);
  EXPECT_EQ(*stopped.read({&byte, 1}), 0U);
  TinyHttpServer held([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  auto endless = downloads.share(held.base() + "/radio");
  SeekableHttpReader radio(endless, nullptr);
  EXPECT_FALSE(radio.seek_from_end(-10));
  downloads.finish(held.base() + "/radio");
}

// The owner joins its fetches when it goes: one waiting on a server that never answers is
// cancelled rather than left to run on (or to hold the owner's end for the client's timeout).
TEST(HttpDownload, dropping_the_owner_ends_a_fetch_waiting_on_a_silent_server) {
  TinyHttpServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::shared_ptr<HttpDownload> kept;
  const auto started = std::chrono::steady_clock::now();
  {
    HttpDownloads downloads;
    kept = downloads.share(silent.base() + "/radio");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(kept->is_complete());
  EXPECT_FALSE(kept->error_message()) << *kept->error_message();
}

}  // namespace
}  // namespace corvane::local_output
