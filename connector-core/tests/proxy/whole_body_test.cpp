// A body fetched whole for a conversion is kept byte for byte up to its bound and refused past
// it, announced or not; a network FLAC converted to WAV reaches the renderer as the decoder
// makes it, and one past the bound is refused.
#include "proxy/whole_body.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/flac_wav_transcode.hpp"
#include "common/time.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/port_state.hpp"
#include "proxy/tokens.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"

namespace corvane::proxy {
namespace {

using namespace testing;

std::string whole_body_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  return bytes;
}

// The body with a Content-Length when `announce` is set, else to the end of the connection.
void send_whole_body_answer(int socket, std::string_view body, bool announce, std::string_view status = "200 OK") {
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: audio/flac\r\nConnection: close\r\n";
  if (announce) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  send_all(socket, head + "\r\n");
  send_all(socket, body);
}

TEST(WholeBody, a_body_is_kept_whole_up_to_its_bound_and_refused_past_it_announced_or_not) {
  constexpr std::size_t kBound = 300000;
  const std::string at_bound = whole_body_bytes(kBound);
  const std::string past_bound = whole_body_bytes(kBound + 1);
  OriginUpstream origin([&](int socket, const std::string& request) {
    const bool announce = request.find("announced") != std::string::npos;
    if (request.starts_with("GET /missing")) send_whole_body_answer(socket, "not here", announce, "404 Not Found");
    else if (request.starts_with("GET /past")) send_whole_body_answer(socket, past_bound, announce);
    else send_whole_body_answer(socket, at_bound, announce);
  }, "127.0.0.1");
  const struct {
    const char* path;
    int status;  // 0: refused as too large
    const std::string* body;
  } cases[] = {
      {"/at-bound?announced", 200, &at_bound},
      {"/at-bound?streamed", 200, &at_bound},
      {"/past-bound?announced", 0, nullptr},
      {"/past-bound?streamed", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request;
    request.url = origin.url(c.path);
    auto fetched = fetch_whole_body(std::move(request), kBound);
    if (c.status == 0) {
      ASSERT_FALSE(fetched.ok());
      EXPECT_EQ(fetched.error().message, kHttpBodyTooLargeText);
      continue;
    }
    ASSERT_TRUE(fetched.ok()) << fetched.error().message;
    EXPECT_EQ(fetched->head.status, c.status);
    const auto bytes = fetched->body.bytes();
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == *c.body);
  }
  HttpRequest missing;
  missing.url = origin.url("/missing");
  auto answer = fetch_whole_body(std::move(missing), kBound);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->head.status, 404);
  EXPECT_EQ(answer->body.bytes().size(), 8u);
}

TEST(NetworkWavConversion, the_renderer_gets_the_decoders_wav_announced_or_not_and_a_body_past_the_bound_is_refused) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("whole-body-" + std::to_string(::getpid()));
  fixtures::AudioSpec tone;
  tone.seconds = 3.0;
  ASSERT_TRUE(fixtures::make_audio_file(dir / "tone.flac", tone));
  std::ifstream file(dir / "tone.flac", std::ios::binary);
  const std::string flac{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  audio::StringBodyWriter expected;
  ASSERT_TRUE(flac_wav_transcode::flac_bytes_to_wav(
                  std::span(reinterpret_cast<const std::uint8_t*>(flac.data()), flac.size()), expected)
                  .ok());

  OriginUpstream origin([&](int socket, const std::string& request) {
    if (request.starts_with("GET /too-long")) {
      // A length past the bound is refused before the body is read.
      send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 2147483648\r\nConnection: "
                       "close\r\n\r\n" + flac);
      return;
    }
    send_whole_body_answer(socket, flac, request.starts_with("GET /announced"));
  }, lan);
  set_proxy_secret(std::vector<std::uint8_t>(32, 0x2b));
  auto context = std::make_shared<ProxyContext>();
  context->transcode_cache = std::make_shared<TranscodeCache>(TranscodeCacheLimits{
      .memory_bytes = 64ull << 20, .disk_bytes = 1ull << 30, .spill_threshold = 64 * 1024, .spill_dir = dir / "spill"});
  context->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  ListenerOptions options;
  options.bind_address = "127.0.0.1";
  options.first_port = 0;
  options.last_port = 0;
  auto listener = ProxyListener::bind(options, context);
  ASSERT_TRUE(listener.ok()) << listener.error().message;

  const std::string wav_head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                               std::to_string(expected.bytes().size()) + "\r\n";
  const struct {
    const char* path;
    bool converts;
  } cases[] = {{"/announced.flac", true}, {"/streamed.flac", true}, {"/too-long.flac", false}};
  int next_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto session = proxy_session::ProxySession::https_network(origin.url(c.path), "127.0.0.1");
    session.network_delivery = proxy_session::RendererTranscode::FlacToWavLpcm;
    const std::string id = "whole-" + std::to_string(next_id++);
    (*context->sessions->lock())[id] = std::move(session);
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    const std::string answer =
        get((*listener)->port(), "/stream/" + id + "/" + generate_token(id, expiry) + "/" + std::to_string(expiry));
    const auto fetched = origin_fetch_of(*context->session_watches, id);
    ASSERT_TRUE(fetched.has_value());
    if (!c.converts) {
      EXPECT_EQ(answer, "");
      EXPECT_EQ(fetched->state, OriginFetch::State::Failed);
      EXPECT_EQ(fetched->failure, "fetch: " + std::string(kHttpBodyTooLargeText));
      continue;
    }
    EXPECT_EQ(fetched->state, OriginFetch::State::Answered);
    ASSERT_TRUE(answer.starts_with(wav_head)) << answer.substr(0, 200);
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_TRUE(answer.substr(body_at + 4) == expected.bytes()) << "the renderer's WAV differs from the decoder's";
  }
  listener->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::proxy
