#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/fetch_telemetry.hpp"
#include "proxy/handed_streams.hpp"
#include "net/lan_address.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/network_stream.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "proxy/stream_halt.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "support/netns_sandbox.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"

namespace corvane::proxy {
namespace {

// Covers go out only when they start as an image does.
const std::string kPngCoverBytes("\x89PNG\r\n\x1a\nDATA", 12);
const std::string kJpegThumbBytes("\xFF\xD8\xFFJPEG", 7);

using namespace testing;
using proxy_session::ProxySession;
using proxy_session::StreamConsumer;

const std::vector<std::uint8_t> kSecret(32, 0x5a);

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class ProxyListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_proxy_secret(kSecret);
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("proxy-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "library");
    context_ = std::make_shared<ProxyContext>();
    context_->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  }

  void TearDown() override {
    listener_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(std::chrono::milliseconds read_limit = std::chrono::seconds(2)) {
    ListenerOptions options;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    options.request_read_limit = read_limit;
    auto bound = ProxyListener::bind(options, context_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener_ = std::move(*bound);
    port_ = listener_->port();
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / "library" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string add_session(ProxySession session) {
    const std::string id = "sess-" + std::to_string(next_id_++);
    (*context_->sessions->lock())[id] = std::move(session);
    return id;
  }

  static std::string signed_target(const std::string& id, std::int64_t lifetime_seconds = 3600) {
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + lifetime_seconds);
    return "/stream/" + id + "/" + generate_token(id, expiry) + "/" + std::to_string(expiry);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ProxyContext> context_;
  std::unique_ptr<ProxyListener> listener_;
  std::uint16_t port_ = 0;
  // Across the tests of the process: telemetry records and transcodes are kept per session id.
  inline static int next_id_ = 1;
};

constexpr std::string_view kNotFoundBytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBadGatewayBytes = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kForbiddenBytes = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

TEST_F(ProxyListenerTest, FixedRepliesAreExactBytes) {
  start();
  const std::string health = get(port_, "/health?probe=1");
  EXPECT_EQ(health, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(health.size(), 85u);
  EXPECT_EQ(send_and_receive(port_, "HEAD /health HTTP/1.1\r\n\r\n"), kNotFoundBytes);
  EXPECT_EQ(kNotFoundBytes.size(), 45u);
  EXPECT_EQ(get(port_, "/nothing/here"), kNotFoundBytes);
  EXPECT_EQ(get(port_, "/stream/"), kNotFoundBytes);
  EXPECT_EQ(send_and_receive(port_, "BREW /health\r\n\r\n"), kNotFoundBytes);

  const std::string yield = send_and_receive(port_, "POST /instance/yield-canonical HTTP/1.1\r\n\r\n");
  const auto body = yield.substr(yield.find("\r\n\r\n") + 4);
  EXPECT_TRUE(yield.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "));
  EXPECT_EQ(nlohmann::json::parse(body)["will_yield"], false);
  EXPECT_EQ(nlohmann::json::parse(body)["pid"], ::getpid());
}

TEST_F(ProxyListenerTest, StreamRequestsWithoutAValidTokenNeverReachAFile) {
  const auto path = write_file("song.flac", pattern_bytes(1000));
  const std::string id = add_session(ProxySession::local_file(path.string(), StreamConsumer::Browser));
  start();
  const std::string good = signed_target(id);
  std::string tampered = good;
  tampered[tampered.size() - 20] = tampered[tampered.size() - 20] == '0' ? '1' : '0';
  const std::string wrong_token_char = "/stream/" + id + "/" + std::string(64, 'g') + good.substr(good.rfind('/'));

  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"/stream/" + id, kForbiddenBytes},
      {"/stream/" + id + "?token=abc", kForbiddenBytes},
      {"/stream/" + id + "/", kForbiddenBytes},
      {tampered, kForbiddenBytes},
      {wrong_token_char, kForbiddenBytes},
      {signed_target(id, -10), kForbiddenBytes},
      {"/stream/" + id + "/" + generate_token(id, 1) + "/1", kForbiddenBytes},
      {signed_target("never-registered"), kNotFoundBytes},
      {"/stream/../../../../etc/passwd", kForbiddenBytes},
      {"/stream/%2e%2e%2f%2e%2e%2fetc%2fpasswd/t/1", kForbiddenBytes},
      {signed_target("..%2F..%2Fetc%2Fpasswd"), kNotFoundBytes},
      {"/../../etc/passwd", kNotFoundBytes},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(get(port_, target), expected) << target;
  }
}

TEST_F(ProxyListenerTest, LocalFilesAreServedWholeAndByRange) {
  const std::string bytes = pattern_bytes(1000);
  const auto path = write_file("song.flac", bytes);
  const std::string id = add_session(ProxySession::local_file(path.string(), StreamConsumer::Browser));
  start();
  const std::string target = signed_target(id);
  const std::string cors =
      "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range, "
      "Accept-Ranges, Content-Length\r\nConnection: close\r\n\r\n";

  EXPECT_EQ(get(port_, target), "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 1000\r\n" + cors + bytes);
  EXPECT_EQ(get(port_, target, "Range: bytes=100-\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/flac\r\nContent-Length: 900\r\nContent-Range: bytes "
            "100-999/1000\r\n" + cors + bytes.substr(100));
  EXPECT_EQ(get(port_, target, "range: bytes=-500\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/flac\r\nContent-Length: 500\r\nContent-Range: bytes "
            "500-999/1000\r\n" + cors + bytes.substr(500));
  EXPECT_EQ(get(port_, target, "Range: bytes=5000-\r\n"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n" + cors);
  // The query form of the credentials reaches the same file.
  const auto slash = target.rfind('/');
  const auto token_slash = target.rfind('/', slash - 1);
  const std::string query_form = "/tunnel/stream/" + id + "?exp=" + target.substr(slash + 1) +
                                 "&token=" + target.substr(token_slash + 1, slash - token_slash - 1);
  EXPECT_TRUE(get(port_, query_form).ends_with(bytes));
}

TEST_F(ProxyListenerTest, RangeInALaterSegmentOfTheHeadIsHonoured) {
  const std::string bytes = pattern_bytes(1000);
  const std::string id = add_session(ProxySession::local_file(write_file("a.wav", bytes).string(), StreamConsumer::Browser));
  start();
  const std::string answer = send_and_receive(
      port_, {"GET " + signed_target(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", "Range: bytes=990-\r\n\r\n"},
      std::chrono::milliseconds(200));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\nContent-Length: 10\r\n"));
  EXPECT_TRUE(answer.ends_with(bytes.substr(990)));
}

TEST_F(ProxyListenerTest, MisbehavingClientsGetALimitedHearing) {
  start(std::chrono::milliseconds(600));
  // A head past the limit is refused without being read further.
  const std::string huge = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(send_and_receive(port_, huge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // One byte at a time, slower than the limit allows: closed without an answer.
  const int fd = connect_loopback(port_);
  const auto started = std::chrono::steady_clock::now();
  std::string answer;
  for (const char c : std::string("GET /health HTTP/1.1\r\n\r\n")) {
    send_all(fd, std::string(1, c));
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) {
      answer = read_until_close(fd, std::chrono::milliseconds(100));
      break;
    }
  }
  ::close(fd);
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A body shorter than its Content-Length is refused, not read as empty.
  const int short_fd = connect_loopback(port_);
  send_all(short_fd, "POST /instance/yield-canonical HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(short_fd, SHUT_WR);
  EXPECT_EQ(read_until_close(short_fd), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  ::close(short_fd);
  // The listener still answers afterwards.
  EXPECT_TRUE(get(port_, "/health").ends_with("ok"));
}

TEST_F(ProxyListenerTest, ClientLeavingMidStreamEndsItsStreamAndReportsTheBytesSent) {
  const std::string bytes = pattern_bytes(64 * 1024 * 1024);
  const auto path = write_file("big.flac", bytes);
  const std::string id = add_session(ProxySession::network_local_file(path.string(), "127.0.0.1", std::nullopt));
  start();
  const int fd = connect_loopback(port_);
  send_all(fd, "GET " + signed_target(id) + " HTTP/1.1\r\n\r\n");
  char buffer[4096];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(context_->stream_halts->active_stream_count(id), 1u);
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (context_->stream_halts->active_stream_count(id) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(context_->stream_halts->active_stream_count(id), 0u);
  const auto telemetry = proxy_fetch_telemetry::take_session_fetch_telemetry(*context_->fetch_telemetry, id);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ((*telemetry)["content_length"], bytes.size());
  EXPECT_LT((*telemetry)["bytes_served"].get<std::uint64_t>(), bytes.size());
  EXPECT_EQ(listener_->open_connections(), 0u);
}

TEST_F(ProxyListenerTest, AHaltEndsALocalFileStreamWhoseClientStoppedReadingAndALiftedHaltServesAgain) {
  const std::string bytes = pattern_bytes(32 * 1024 * 1024);
  const auto path = write_file("held.flac", bytes);
  const std::string id = add_session(ProxySession::network_local_file(path.string(), "127.0.0.1", std::nullopt));
  start();
  const int fd = connect_loopback(port_);
  send_all(fd, "GET " + signed_target(id) + " HTTP/1.1\r\n\r\n");
  char buffer[4096];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  // The client reads no more: the proxy waits on a full socket when the halt comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(context_->stream_halts->active_stream_count(id), 1u);
  context_->stream_halts->request_session_halt(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (context_->stream_halts->active_stream_count(id) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(context_->stream_halts->active_stream_count(id), 0u);
  const std::string rest = read_until_close(fd);
  ::close(fd);
  EXPECT_LT(rest.size(), bytes.size()) << "the body ended at the halt";

  context_->stream_halts->clear_session_halt(id);
  const std::string again = get(port_, signed_target(id), "Range: bytes=1000-1999\r\n");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 206")) << again.substr(0, 80);
  EXPECT_NE(again.find("Content-Range: bytes 1000-1999/" + std::to_string(bytes.size())), std::string::npos);
  EXPECT_TRUE(again.ends_with(bytes.substr(1000, 1000)));
}

TEST_F(ProxyListenerTest, ManyConcurrentRangeRequestsAllSucceedAndLeakNoDescriptors) {
  const std::string bytes = pattern_bytes(256 * 1024);
  const std::string id = add_session(ProxySession::local_file(write_file("r.flac", bytes).string(), StreamConsumer::Browser));
  start();
  const std::string target = signed_target(id);
  const std::size_t descriptors_before = open_descriptor_count();
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int worker = 0; worker < 50; ++worker) {
    clients.emplace_back([&, worker] {
      for (int i = 0; i < 20; ++i) {
        const std::size_t first = static_cast<std::size_t>((worker * 20 + i) * 251) % (bytes.size() - 4096);
        const std::string answer =
            get(port_, target, "Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + 4095) + "\r\n");
        if (!answer.starts_with("HTTP/1.1 206") || !answer.ends_with(bytes.substr(first, 4096))) ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  // A connection gives its slot back before its reply lets go of the file it sent: the I/O
  // thread may close the last files a moment after the slots are all free.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((listener_->open_connections() != 0 || open_descriptor_count() != descriptors_before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listener_->open_connections(), 0u);
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST_F(ProxyListenerTest, FileRegistrationAcceptsOnlyAudioInsideTheLibrary) {
  const auto library = std::filesystem::canonical(dir_ / "library");
  const auto inside = write_file("track.FLAC", pattern_bytes(100));
  std::ofstream(dir_ / "outside.flac") << "secret";
  std::ofstream(dir_ / "library" / "notes.txt") << "text";
  std::filesystem::create_symlink(dir_ / "outside.flac", dir_ / "library" / "link.flac");
  std::filesystem::create_symlink("/etc/passwd", dir_ / "library" / "passwd.flac");
  context_->providers.machine_id = [] { return std::string("machine-1"); };
  context_->providers.is_inside_library = [library](const std::filesystem::path& resolved) {
    const auto relative = resolved.lexically_relative(library);
    return !relative.empty() && *relative.begin() != "..";
  };
  auto tunnel = std::make_shared<TunnelUrlHolder>();
  set_tunnel_url_ref(tunnel);
  const auto holder = tunnel_url_ref();
  start();

  const auto post = [&](const std::string& body) {
    return send_and_receive(port_, "POST /api/register-file?x=1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto body_for = [](const std::filesystem::path& path, const char* machine) {
    return nlohmann::json{{"file_path", path.string()}, {"machine_id", machine}}.dump();
  };
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(post("not json"), bad_request);
  EXPECT_EQ(post(R"({"file_path": 5, "machine_id": "machine-1"})"), bad_request);
  EXPECT_EQ(post(body_for(inside, "MACHINE-1")), kForbiddenBytes);
  EXPECT_EQ(post(body_for(dir_ / "library" / "missing.flac", "machine-1")), kNotFoundBytes);
  EXPECT_EQ(post(body_for(dir_ / "library" / "notes.txt", "machine-1")), kForbiddenBytes);
  EXPECT_EQ(post(body_for(dir_ / "outside.flac", "machine-1")), kForbiddenBytes);
  EXPECT_EQ(post(body_for(dir_ / "library" / "link.flac", "machine-1")), kForbiddenBytes);
  EXPECT_EQ(post(body_for(dir_ / "library" / "passwd.flac", "machine-1")), kForbiddenBytes);
  EXPECT_EQ(post(body_for(dir_ / "library" / ".." / "outside.flac", "machine-1")), kForbiddenBytes);

  {
    auto url = holder->lock();
    *url = std::nullopt;
  }
  const std::size_t sessions_before = context_->sessions->lock()->size();
  EXPECT_EQ(post(body_for(inside, "machine-1")), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(context_->sessions->lock()->size(), sessions_before + 1);

  *holder->lock() = "https://tunnel.example/stream/old/";
  const std::string answer = post(body_for(inside, "machine-1"));
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << answer;
  const auto reply = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  const std::string url = reply["url"];
  EXPECT_TRUE(url.starts_with("https://tunnel.example/stream/")) << url;
  const auto id = session_id_from_stream_url(url);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  // The signed tunnel path serves the file through this listener.
  EXPECT_TRUE(get(port_, url.substr(std::string("https://tunnel.example").size())).ends_with(pattern_bytes(100)));
}

TEST_F(ProxyListenerTest, CoversRevalidateByTagAndRefuseOddReferences) {
  context_->providers.load_cover = [](std::string_view reference, bool thumbnail) -> std::optional<CoverBytes> {
    if (reference != "local:album:abc" || thumbnail) return std::nullopt;
    return CoverBytes{kPngCoverBytes, "png"};
  };
  context_->providers.resolve_cover_hash = [](std::string_view) { return std::optional<std::string>("hash1"); };
  context_->providers.read_thumbnail = [](std::string_view key) -> std::optional<std::string> {
    if (key == "0123456789abcdef") return kJpegThumbBytes;
    return std::nullopt;
  };
  context_->providers.allowed_cors_origin = [](std::optional<std::string_view> origin) -> std::optional<std::string> {
    if (origin == std::optional<std::string_view>("corvane-app://localhost")) return std::string(*origin);
    return std::nullopt;
  };
  start();
  EXPECT_EQ(get(port_, "/cover/local:album:abc", "Origin: corvane-app://localhost\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 12\r\nCache-Control: public, "
            "max-age=31536000, immutable\r\nETag: \"hash1\"\r\nAccess-Control-Allow-Origin: "
            "corvane-app://localhost\r\nVary: Origin\r\nConnection: close\r\n\r\n" + kPngCoverBytes);
  EXPECT_EQ(get(port_, "/artwork/local:album:abc", "If-None-Match: \"hash1\"\r\nOrigin: https://evil.example\r\n"),
            "HTTP/1.1 304 Not Modified\r\nETag: \"hash1\"\r\nCache-Control: public, max-age=31536000, "
            "immutable\r\nVary: Origin\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get(port_, "/cover/local:album:abc", "If-None-Match: W/\"hash1\"\r\n").starts_with("HTTP/1.1 200 OK"));
  const std::string no_store = "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(no_store.size(), 89u);
  EXPECT_EQ(get(port_, "/cover/local:album:abc?size=thumb"), no_store);
  EXPECT_EQ(get(port_, "/cover/local:album:abc?size=THUMB").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(get(port_, "/cover/..%2f..%2fetc%2fpasswd"), kNotFoundBytes);
  EXPECT_EQ(get(port_, "/cover/../etc"), kNotFoundBytes);
  EXPECT_EQ(get(port_, "/thumb/0123456789ABCDEF"), no_store);
  EXPECT_EQ(get(port_, "/thumb/0123456789abcde"), no_store);
  EXPECT_TRUE(get(port_, "/thumb/0123456789abcdef/extra").ends_with("\r\n\r\n" + kJpegThumbBytes));
}

TEST_F(ProxyListenerTest, AListenerStopsAndJoinsItsLanAddressWatchWhenItGoes) {
  start();
  listener_->watch_lan_addresses(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto closing = std::chrono::steady_clock::now();
  listener_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
}

TEST_F(ProxyListenerTest, BindTakesTheNextPortWhenOneIsBusyAndReportsWhenAllAre) {
  ListenerOptions options;
  options.bind_address = "127.0.0.1";
  options.first_port = 0;
  options.last_port = 0;
  auto blocker = ProxyListener::bind(options, context_);
  ASSERT_TRUE(blocker.ok());
  const std::uint16_t busy = (*blocker)->port();
  options.first_port = busy;
  options.last_port = static_cast<std::uint16_t>(busy + 1);
  auto next = ProxyListener::bind(options, context_);
  if (next.ok()) {
    EXPECT_EQ((*next)->port(), busy + 1);
  }
  options.last_port = busy;
  auto none = ProxyListener::bind(options, context_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message.starts_with("failed to bind any port " + std::to_string(busy) + "-" +
                                               std::to_string(busy) + ": "))
      << none.error().message;
}

// An upstream that hands out fixed chunks, waiting between them until told to go on.
class ScriptedUpstream final : public UpstreamStream {
 public:
  // `failure`: what the read after the last chunk fails with, when it fails.
  ScriptedUpstream(UpstreamHead head, std::vector<std::string> chunks, std::optional<std::string> failure = std::nullopt)
      : head_(std::move(head)), chunks_(std::move(chunks)), failure_(std::move(failure)) {}
  const UpstreamHead& head() const override { return head_; }
  Result<std::string> next_chunk() override {
    if (next_ >= chunks_.size()) return failure_ ? Result<std::string>(fail(*failure_)) : std::string();
    return chunks_[next_++];
  }
  void cancel() override {}

 private:
  UpstreamHead head_;
  std::vector<std::string> chunks_;
  std::optional<std::string> failure_;
  std::size_t next_ = 0;
};

TEST_F(ProxyListenerTest, AnUpstreamThatBreaksOffMidStreamMarksItsSessionFailedAndACompleteOneDoesNot) {
  context_->upstream_opener = [&](const std::string& url, const std::optional<std::string>&)
      -> Result<std::unique_ptr<UpstreamStream>> {
    UpstreamHead head;
    head.status = 200;
    head.headers = {{"Content-Type", "audio/flac"}, {"Content-Length", "6"}};
    std::optional<std::string> failure;
    if (url.find("breaks") != std::string::npos) failure = "connection reset";
    return std::unique_ptr<UpstreamStream>(new ScriptedUpstream(head, {"abc"}, failure));
  };
  const std::string broken = add_session(ProxySession::https_network("https://origin.example/breaks.flac", "127.0.0.1"));
  const std::string whole = add_session(ProxySession::https_network("https://origin.example/whole.flac", "127.0.0.1"));
  start();
  const auto stream_url = [this](const std::string& id) { return "http://127.0.0.1:" + std::to_string(port_) + signed_target(id); };

  EXPECT_TRUE(get(port_, signed_target(broken)).ends_with("\r\n\r\nabc"));
  EXPECT_TRUE(get(port_, signed_target(whole)).ends_with("\r\n\r\nabc"));
  EXPECT_EQ(network_session_failure_for_stream_url(*context_->session_watches, stream_url(broken)), "the stream's upstream broke off: connection reset");
  EXPECT_EQ(network_session_failure_for_stream_url(*context_->session_watches, stream_url(whole)), std::nullopt);
}

// What the proxy's fetch of a relayed session's origin came to is noted for the play that
// handed the session out: the latest fetch counts, and an unfetched session has no record.
TEST_F(ProxyListenerTest, TheOutcomeOfEachFetchOfARelayedOriginIsNoted) {
  std::atomic<bool> back_up{false};
  context_->upstream_opener = [&](const std::string& url, const std::optional<std::string>&)
      -> Result<std::unique_ptr<UpstreamStream>> {
    if (url.find("refuses") != std::string::npos && !back_up) {
      return fail("error sending request for url (https://origin.example/refuses.flac?token=t0k3n): connection refused");
    }
    UpstreamHead head;
    head.status = url.find("missing") != std::string::npos ? 404 : 200;
    head.headers = {{"Content-Type", "audio/flac"}, {"Content-Length", "3"}};
    return std::unique_ptr<UpstreamStream>(new ScriptedUpstream(head, {"abc"}, std::nullopt));
  };
  const std::string refused = add_session(ProxySession::https_network("https://origin.example/refuses.flac", "127.0.0.1"));
  const std::string missing = add_session(ProxySession::https_network("https://origin.example/missing.flac", "127.0.0.1"));
  const std::string plays = add_session(ProxySession::https_network("https://origin.example/plays.flac", "127.0.0.1"));
  const std::string unfetched = add_session(ProxySession::https_network("https://origin.example/later.flac", "127.0.0.1"));
  start();
  for (const auto& id : {refused, missing, plays}) (void)get(port_, signed_target(id));
  using State = OriginFetch::State;
  const struct {
    const std::string& id;
    State state;
    std::string failure;
    bool refused_by_status;
  } cases[] = {{refused, State::Failed, "", false},
               {missing, State::Failed, "HTTP 404 Not Found", true},
               {plays, State::Answered, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto origin = origin_fetch_of(*context_->session_watches, c.id);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->state, c.state);
    EXPECT_EQ(origin->failure.find("t0k3n"), std::string::npos) << origin->failure;
    EXPECT_EQ(origin->refused_by_status, c.refused_by_status);
    if (c.state == State::Failed && !c.refused_by_status) {
      EXPECT_NE(origin->failure.find("connection refused"), std::string::npos) << origin->failure;
    }
    if (c.refused_by_status) {
      EXPECT_EQ(origin->failure, c.failure);
    }
  }
  EXPECT_FALSE(origin_fetch_of(*context_->session_watches, unfetched).has_value());
  back_up = true;
  (void)get(port_, signed_target(refused));
  EXPECT_EQ(origin_fetch_of(*context_->session_watches, refused)->state, State::Answered);
}

// A renderer that fetches the stream of a play that a newer one replaced gets a refusal at once:
// that stream's origin is not fetched again.
TEST_F(ProxyListenerTest, ARelayedSessionANewerPlayReplacedIsNotFetchedFromItsOrigin) {
  std::atomic<int> opened{0};
  context_->upstream_opener = [&](const std::string&, const std::optional<std::string>&)
      -> Result<std::unique_ptr<UpstreamStream>> {
    ++opened;
    UpstreamHead head;
    head.status = 200;
    head.headers = {{"Content-Type", "audio/flac"}, {"Content-Length", "3"}};
    return std::unique_ptr<UpstreamStream>(new ScriptedUpstream(head, {"abc"}, std::nullopt));
  };
  auto handed = std::make_shared<HandedStreams>();
  context_->handed_streams = handed;
  const std::string old_play = add_session(ProxySession::https_network("https://origin.example/old.flac", "127.0.0.1"));
  const std::string new_play = add_session(ProxySession::https_network("https://origin.example/new.flac", "127.0.0.1"));
  start();
  const auto stream_url = [this](const std::string& id) { return "http://127.0.0.1:" + std::to_string(port_) + signed_target(id); };
  handed->hand("kitchen", stream_url(old_play));
  EXPECT_TRUE(get(port_, signed_target(old_play)).ends_with("\r\n\r\nabc"));
  handed->hand("kitchen", stream_url(new_play));
  EXPECT_EQ(get(port_, signed_target(old_play)), "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get(port_, signed_target(new_play)).ends_with("\r\n\r\nabc"));
  EXPECT_EQ(opened.load(), 2);
}

// A group's shared download tells what its origin came to, as a relayed fetch does, and only a
// success answer's body counts as the stream's data reaching a member: neither a HEAD, nor a
// fetch answered 502 because the origin failed, nor an error status passed on.
TEST_F(ProxyListenerTest, AGroupStreamNotesWhatItsOriginCameToAndWhomItsDataReached) {
  context_->upstream_opener = [&](const std::string& url, const std::optional<std::string>&)
      -> Result<std::unique_ptr<UpstreamStream>> {
    if (url.find("refuses") != std::string::npos) return fail("error sending request for url: connection refused");
    UpstreamHead head;
    head.status = url.find("missing") != std::string::npos ? 404 : 200;
    head.headers = {{"Content-Type", "audio/flac"}, {"Content-Length", "3"}};
    return std::unique_ptr<UpstreamStream>(new ScriptedUpstream(head, {"abc"}, std::nullopt));
  };
  start();
  using State = OriginFetch::State;
  const struct {
    const char* path;
    State state;
    bool delivered;
    const char* reply;
  } cases[] = {{"/refuses.flac", State::Failed, false, "HTTP/1.1 502 Bad Gateway"},
               {"/missing.flac", State::Failed, false, "HTTP/1.1 404"},
               {"/plays.flac", State::Answered, true, "HTTP/1.1 200 OK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string upstream = std::string("http://origin.example") + c.path;
    const std::string id = add_session(ProxySession::https_network(upstream, "127.0.0.1"));
    register_network_session_watch(*context_->session_watches, id, "127.0.0.1");
    replace_multizone_buffer(*context_->sessions->lock(), id, std::make_shared<SharedUpstreamBuffer>(upstream));
    EXPECT_TRUE(get(port_, signed_target(id)).starts_with(c.reply));
    const auto origin = origin_fetch_of(*context_->session_watches, id);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->state, c.state);
    EXPECT_EQ(first_data_to(*context_->session_watches, id, "127.0.0.1").has_value(), c.delivered);
  }
  const std::string file = add_session(
      ProxySession::network_local_file(write_file("member.flac", pattern_bytes(4096)).string(), "127.0.0.1", std::nullopt));
  register_network_session_watch(*context_->session_watches, file, "127.0.0.1");
  (void)send_and_receive(port_, "HEAD " + signed_target(file) + " HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(first_data_to(*context_->session_watches, file, "127.0.0.1").has_value());
  (void)get(port_, signed_target(file));
  EXPECT_TRUE(first_data_to(*context_->session_watches, file, "127.0.0.1").has_value());
}

TEST_F(ProxyListenerTest, NetworkSessionsRelayTheUpstreamAndCacheTheFinalUrl) {
  std::vector<std::string> opened_urls;
  std::mutex opened_mutex;
  context_->upstream_opener = [&](const std::string& url, const std::optional<std::string>& range)
      -> Result<std::unique_ptr<UpstreamStream>> {
    {
      std::lock_guard lock(opened_mutex);
      opened_urls.push_back(url);
    }
    if (url.find("unreachable") != std::string::npos) return fail("connection refused");
    UpstreamHead head;
    head.status = range ? 206 : 200;
    head.final_url = "https://cdn.example/final.flac";
    head.headers = {{"Content-Type", "audio/flac"}, {"Content-Length", "6"}};
    if (range) head.headers.push_back({"Content-Range", "bytes 0-5/6"});
    return std::unique_ptr<UpstreamStream>(new ScriptedUpstream(head, {"abc", "", "def"}));
  };
  const std::string id = add_session(ProxySession::https_network("https://origin.example/t.flac", "127.0.0.1"));
  const std::string dead = add_session(ProxySession::https_network("https://unreachable.example/", "127.0.0.1"));
  start();

  EXPECT_EQ(get(port_, signed_target(id)),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 6\r\nAccept-Ranges: bytes\r\nConnection: "
            "close\r\n\r\nabc");
  EXPECT_EQ(context_->sessions->lock()->at(id).cached_upstream_url, "https://cdn.example/final.flac");
  EXPECT_EQ(get(port_, signed_target(id), "Range: bytes=0-\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/flac\r\nContent-Length: 6\r\nContent-Range: bytes "
            "0-5/6\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(get(port_, signed_target(dead)), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  {
    std::lock_guard lock(opened_mutex);
    ASSERT_EQ(opened_urls.size(), 3u);
    EXPECT_EQ(opened_urls[1], "https://cdn.example/final.flac");
  }
  context_->stream_halts->request_session_halt(id);
  EXPECT_EQ(get(port_, signed_target(id)),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 6\r\nAccept-Ranges: bytes\r\nConnection: "
            "close\r\n\r\n");
  context_->stream_halts->clear_session_halt(id);
}

std::string upstream_answer(std::string_view status_line, std::string_view headers, std::string_view body) {
  return std::string(status_line) + "\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(ProxyListenerTest, RelayStreamsARealUpstreamThroughTheHttpClientWithoutWaitingForItsEnd) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const std::string body = pattern_bytes(3 * 1024 * 1024);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool client_saw_first_bytes = false;
  OriginUpstream upstream([&](int socket, const std::string& request) {
    if (request.starts_with("GET /origin ")) {
      send_all(socket, "HTTP/1.1 302 Found\r\nLocation: /cdn/track.flac?sig=s3cr3t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (request.find("Range: bytes=100-199") != std::string::npos) {
      send_all(socket, upstream_answer("HTTP/1.1 206 Partial Content", "Content-Type: audio/flac\r\nContent-Range: bytes 100-199/3145728\r\n",
                                       body.substr(100, 100)));
      return;
    }
    // Half the body, then nothing more until the proxy's client has seen bytes: a relay that
    // waited for the whole track would never pass this point.
    send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2));
    std::unique_lock lock(gate_mutex);
    gate.wait_for(lock, std::chrono::seconds(5), [&] { return client_saw_first_bytes; });
    lock.unlock();
    send_all(socket, std::string_view(body).substr(body.size() / 2));
  }, lan);
  const std::string id = add_session(ProxySession::https_network(upstream.url("/origin"), "127.0.0.1"));
  start();

  const int fd = connect_loopback(port_);
  send_all(fd, "GET " + signed_target(id) + " HTTP/1.1\r\n\r\n");
  std::string received;
  char buffer[65536];
  while (received.find("\r\n\r\n") == std::string::npos || received.size() < 1024 * 1024) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(count, 0);
    received.append(buffer, static_cast<std::size_t>(count));
  }
  {
    std::lock_guard lock(gate_mutex);
    client_saw_first_bytes = true;
  }
  gate.notify_all();
  received += read_until_close(fd);
  ::close(fd);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 3145728\r\nAccept-Ranges: "
                           "bytes\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(received.starts_with(head)) << received.substr(0, 200);
  EXPECT_TRUE(received.substr(head.size()) == body);
  EXPECT_EQ(context_->sessions->lock()->at(id).cached_upstream_url, upstream.url("/cdn/track.flac?sig=s3cr3t"));

  // Follow-ups go straight to the final URL with the client's Range.
  EXPECT_EQ(get(port_, signed_target(id), "Range: bytes=100-199\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/flac\r\nContent-Length: 100\r\nContent-Range: bytes "
            "100-199/3145728\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n" +
                body.substr(100, 100));
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[2].starts_with("GET /cdn/track.flac?sig=s3cr3t ")) << requests[2];

  // An upstream nobody answers on is a plain 502.
  const std::string dead = add_session(ProxySession::https_network(
      "http://" + std::string(OriginLan::kOriginAddress) + ":1/x.flac", "127.0.0.1"));
  EXPECT_EQ(get(port_, signed_target(dead)), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
}

// An origin's header value with a bare CR in it could end a line of the reply head where the
// origin chose: the relay and the shared group stream pass a range, a length and a token list
// only in their own forms.
TEST_F(ProxyListenerTest, HeaderValuesOfTheWrongFormFromARealOriginNeverReachTheRenderer) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  OriginUpstream upstream([&](int socket, const std::string& request) {
    const bool ranged = request.find("Range: bytes=0-") != std::string::npos;
    send_all(socket, upstream_answer(ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK",
                                     "Content-Type: audio/flac\r\nContent-Range: bytes 0-5/6\rX-Injected: range\r\n"
                                     "Accept-Ranges: bytes\rX-Injected: ranges\r\n",
                                     "fLaC12"));
  }, lan);
  const std::string relayed = add_session(ProxySession::https_network(upstream.url("/track.flac"), "127.0.0.1"));
  const std::string grouped = add_session(ProxySession::https_network(upstream.url("/group.flac"), "127.0.0.1"));
  replace_multizone_buffer(*context_->sessions->lock(), grouped,
                           std::make_shared<SharedUpstreamBuffer>(upstream.url("/group.flac")));
  start();

  const struct {
    const char* road;
    std::string reply;
    const char* expected;
  } cases[] = {
      {"relay", get(port_, signed_target(relayed), "Range: bytes=0-\r\n"),
       "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/flac\r\nContent-Length: 6\r\nAccept-Ranges: "
       "bytes\r\nConnection: close\r\n\r\nfLaC12"},
      {"group", get(port_, signed_target(grouped)),
       "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 6\r\nAccept-Ranges: bytes\r\nConnection: "
       "close\r\n\r\nfLaC12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    EXPECT_EQ(c.reply, c.expected);
    EXPECT_EQ(c.reply.find("X-Injected"), std::string::npos);
  }
}

// A live origin on this computer, on loopback or on its LAN address, is never fetched for a
// stream client, by either road; one on the other machine is.
TEST_F(ProxyListenerTest, NetworkSessionsOnThisComputerAreRefusedWithoutAnUpstreamRequest) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const auto answer = [](int socket, const std::string&) {
    send_all(socket, upstream_answer("HTTP/1.1 200 OK", "Content-Type: audio/flac\r\n", "fLaC-secret"));
  };
  OriginUpstream loopback(answer, "127.0.0.1");
  OriginUpstream own_lan_address(answer, "10.66.0.1");
  OriginUpstream elsewhere(answer, lan);
  start();
  for (const OriginUpstream* upstream : {&loopback, &own_lan_address}) {
    const std::string relayed = add_session(ProxySession::https_network(upstream->url("/admin"), "127.0.0.1"));
    auto wav = ProxySession::https_network(upstream->url("/admin.flac"), "127.0.0.1");
    wav.network_delivery = proxy_session::RendererTranscode::FlacToWavLpcm;
    const std::string converted = add_session(std::move(wav));
    EXPECT_EQ(get(port_, signed_target(relayed)), kBadGatewayBytes) << upstream->url("/admin");
    EXPECT_EQ(get(port_, signed_target(converted)), kBadGatewayBytes) << upstream->url("/admin.flac");
  }
  EXPECT_TRUE(loopback.requests().empty()) << loopback.requests().front();
  EXPECT_TRUE(own_lan_address.requests().empty()) << own_lan_address.requests().front();
  const std::string remote = add_session(ProxySession::https_network(elsewhere.url("/t.flac"), "127.0.0.1"));
  EXPECT_TRUE(get(port_, signed_target(remote)).ends_with("\r\n\r\nfLaC-secret"));
}

TEST_F(ProxyListenerTest, ClientLeavingARelayStopsTheUpstreamTransfer) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  std::atomic<bool> upstream_write_failed{false};
  OriginUpstream upstream([&](int socket, const std::string&) {
    send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nConnection: close\r\n\r\n");
    const std::string piece(64 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::send(socket, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
        upstream_write_failed = true;
        return;
      }
    }
  }, lan);
  const std::string id = add_session(ProxySession::https_network(upstream.url("/endless"), "127.0.0.1"));
  start();
  const int fd = connect_loopback(port_);
  send_all(fd, "GET " + signed_target(id) + " HTTP/1.1\r\n\r\n");
  char buffer[4096];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!upstream_write_failed || context_->stream_halts->active_stream_count(id) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(upstream_write_failed.load());
  EXPECT_EQ(context_->stream_halts->active_stream_count(id), 0u);
  EXPECT_EQ(listener_->open_connections(), 0u);
}

// An origin that takes the connection and never answers fails the opener at its head limit
// (the renderer's request is answered, not held), and the transfer is given up.
TEST(UpstreamOpener, AnOriginThatNeverAnswersFailsAtTheHeadLimit) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  std::atomic<bool> client_gone{false};
  OriginUpstream upstream([&](int socket, const std::string&) {
    char byte = 0;
    const auto deadline = std::chrono::steady_clock::now() + kUpstreamHeadLimit + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && ::recv(socket, &byte, 1, MSG_DONTWAIT) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client_gone = std::chrono::steady_clock::now() < deadline;
  }, lan);
  const auto opener = http_client_upstream_opener(std::make_shared<LanAddress>());
  const auto started = std::chrono::steady_clock::now();
  const auto stream = opener(upstream.url("/silent.flac"), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().message.find("timed out"), std::string::npos) << stream.error().message;
  EXPECT_GE(waited, kUpstreamHeadLimit);
  EXPECT_LT(waited, kUpstreamHeadLimit + std::chrono::seconds(2));
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!client_gone && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client_gone.load()) << "the transfer still holds the origin";
}

// A transfer belongs to its opener: when the opener goes (with its listener's context), a
// transfer whose stream nobody cancelled is cancelled and joined, not left on the origin.
TEST(UpstreamOpener, ATransferStillRunningEndsWithItsOpener) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  OriginUpstream upstream([&](int socket, const std::string&) {
    send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nConnection: close\r\n\r\nfLaC");
    // Holds the body back until the client goes, for ten seconds at most.
    char byte = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && ::recv(socket, &byte, 1, MSG_DONTWAIT) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }, lan);
  auto opener = std::make_unique<UpstreamOpener>(http_client_upstream_opener(std::make_shared<LanAddress>()));
  auto stream = (*opener)(upstream.url("/held.flac"), std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  opener.reset();
  const auto started = std::chrono::steady_clock::now();
  std::string body;
  for (auto chunk = (*stream)->next_chunk(); chunk.ok() && !chunk->empty(); chunk = (*stream)->next_chunk()) {
    body += *chunk;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "the transfer outlived its opener";
  EXPECT_LE(body.size(), 4u);
}

TEST_F(ProxyListenerTest, MultizoneClientsShareOneUpstreamDownload) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const std::string body = pattern_bytes(200 * 1024);
  OriginUpstream upstream([&](int socket, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both zones arrive first
    send_all(socket, upstream_answer("HTTP/1.1 200 OK", "Content-Type: audio/mpeg\r\n", body));
  }, lan);
  const std::string id = add_session(ProxySession::https_network(upstream.url("/zone.mp3"), "127.0.0.1"));
  replace_multizone_buffer(*context_->sessions->lock(), id,
                           std::make_shared<SharedUpstreamBuffer>(upstream.url("/zone.mp3")));
  start();
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 204800\r\nAccept-Ranges: "
                               "bytes\r\nConnection: close\r\n\r\n" + body;
  std::string first, second;
  std::thread zone([&] { first = get(port_, signed_target(id)); });
  second = get(port_, signed_target(id));
  zone.join();
  EXPECT_TRUE(first == expected) << first.substr(0, 200);
  EXPECT_TRUE(second == expected) << second.substr(0, 200);
  // A zone arriving after the download ended gets every byte at once.
  EXPECT_TRUE(get(port_, signed_target(id)) == expected);
  // A Range request is relayed on its own.
  EXPECT_TRUE(get(port_, signed_target(id), "Range: bytes=0-\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(upstream.requests().size(), 2u);
  // The next group's session takes the only buffer: this one is relayed on its own again.
  const std::string other = add_session(ProxySession::https_network("http://127.0.0.1:1/", "127.0.0.1"));
  replace_multizone_buffer(*context_->sessions->lock(), other,
                           std::make_shared<SharedUpstreamBuffer>("http://127.0.0.1:1/"));
  EXPECT_EQ(multizone_buffer_count(*context_->sessions->lock()), 1u);
  EXPECT_EQ((*context_->sessions->lock())[id].shared_upstream, nullptr);
  EXPECT_TRUE(get(port_, signed_target(id)).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(upstream.requests().size(), 3u);
}

// The shared download belongs to the listener's context: when it goes, the download it started
// is cut off, not left reading the upstream for the rest of the track.
TEST_F(ProxyListenerTest, MultizoneDownloadEndsWithItsListener) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  std::promise<std::chrono::steady_clock::time_point> upstream_closed;
  OriginUpstream upstream([&](int socket, const std::string&) {
    send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 10485760\r\n\r\n" +
                         pattern_bytes(64 * 1024));
    // The rest never comes: wait for the proxy to hang up, for at most 15 s.
    pollfd entry{socket, POLLIN, 0};
    char byte = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&entry, 1, 50) > 0 && ::recv(socket, &byte, 1, 0) <= 0) break;
    }
    upstream_closed.set_value(std::chrono::steady_clock::now());
  }, lan);
  const std::string id = add_session(ProxySession::https_network(upstream.url("/zone.mp3"), "127.0.0.1"));
  replace_multizone_buffer(*context_->sessions->lock(), id,
                           std::make_shared<SharedUpstreamBuffer>(upstream.url("/zone.mp3")));
  const ProxySession session = context_->sessions->lock()->at(id);
  // The route returns once the download's head is in; the reply is never read.
  const Reply reply = serve_network_session(*context_, Request{}, Peer{"127.0.0.1", 50000}, id, session,
                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK")) << reply.head;

  const auto stopped_at = std::chrono::steady_clock::now();
  context_.reset();
  const auto closed_at = upstream_closed.get_future().get();
  EXPECT_LT(closed_at - stopped_at, std::chrono::seconds(5)) << "the download outlived its listener";
}

TEST_F(ProxyListenerTest, WavSessionsAreConvertedOnceAndServedByRangeFromTheCache) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  using proxy_session::RendererTranscode;
  OriginUpstream upstream([&](int socket, const std::string& request) {
    if (request.starts_with("GET /missing ")) {
      send_all(socket, upstream_answer("HTTP/1.1 404 Not Found", "", "nope"));
    } else {
      send_all(socket, upstream_answer("HTTP/1.1 200 OK", "Content-Type: audio/flac\r\n",
                                       request.starts_with("GET /broken ") ? "junk" : "fLaC-bytes"));
    }
  }, lan);
  context_->providers.convert_to_wav = [](std::span<const std::uint8_t> bytes, audio::BodyWriter& out) -> Status {
    const std::string compressed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!compressed.starts_with("fLaC")) return fail("not a FLAC stream");
    const std::string wav = "RIFF" + compressed;
    return out.write(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
  };
  const auto wav_session = [&](const std::string& path) {
    auto session = ProxySession::https_network(upstream.url(path), "127.0.0.1");
    session.network_delivery = RendererTranscode::FlacToWavLpcm;
    return add_session(std::move(session));
  };
  const std::string id = wav_session("/t.flac");
  const std::string missing = wav_session("/missing");
  const std::string broken = wav_session("/broken");
  start();

  constexpr std::string_view kCors =
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range, Accept-Ranges, "
      "Content-Length\r\n";
  EXPECT_EQ(get(port_, signed_target(id)),
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 14\r\nAccept-Ranges: "
                        "bytes\r\n{}Connection: close\r\n\r\nRIFFfLaC-bytes",
                        kCors));
  EXPECT_EQ(get(port_, signed_target(id), "Range: bytes=-5\r\n"),
            fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\nContent-Length: 5\r\n"
                        "Content-Range: bytes 9-13/14\r\nAccept-Ranges: bytes\r\n{}Connection: close\r\n\r\nbytes",
                        kCors));
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(get(port_, signed_target(missing)), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const std::string failed = get(port_, signed_target(broken));
  EXPECT_EQ(failed, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(failed.size(), 57u);
  const auto telemetry = proxy_fetch_telemetry::take_session_fetch_telemetry(*context_->fetch_telemetry, broken);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ((*telemetry)["response_status"], 500);
}

// Renderers that ask with HEAD before they fetch get the head of the GET, no body, and the
// session's fetch report stays the GET's, with the status that was sent.
TEST_F(ProxyListenerTest, HeadGetsTheHeadOfAGetWithoutBodyAndIsNoFetch) {
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  using proxy_session::RendererTranscode;
  const std::string bytes = pattern_bytes(200 * 1024);
  const std::string file_id = add_session(
      ProxySession::network_local_file(write_file("head.flac", bytes).string(), "127.0.0.1", std::nullopt));
  std::atomic<int> relay_chunks_read{0};
  context_->upstream_opener = [&](const std::string&, const std::optional<std::string>& range)
      -> Result<std::unique_ptr<UpstreamStream>> {
    UpstreamHead head;
    head.status = range ? 206 : 200;
    head.final_url = "https://cdn.example/head.flac";
    head.headers = {{"Content-Type", "audio/flac"}, {"Content-Length", range ? "3" : "6"}};
    if (range) head.headers.push_back({"Content-Range", "bytes 3-5/6"});
    class CountingUpstream final : public UpstreamStream {
     public:
      CountingUpstream(UpstreamHead head, std::atomic<int>& reads, bool partial)
          : head_(std::move(head)), reads_(reads), chunks_(partial ? std::vector<std::string>{"def"}
                                                                   : std::vector<std::string>{"abc", "def"}) {}
      const UpstreamHead& head() const override { return head_; }
      Result<std::string> next_chunk() override {
        if (next_ >= chunks_.size()) return std::string();
        ++reads_;
        return chunks_[next_++];
      }
      void cancel() override {}

     private:
      UpstreamHead head_;
      std::atomic<int>& reads_;
      std::vector<std::string> chunks_;
      std::size_t next_ = 0;
    };
    return std::unique_ptr<UpstreamStream>(new CountingUpstream(head, relay_chunks_read, range.has_value()));
  };
  const std::string relay_id = add_session(ProxySession::https_network("https://origin.example/h.flac", "127.0.0.1"));
  OriginUpstream upstream([](int socket, const std::string&) {
    send_all(socket, upstream_answer("HTTP/1.1 200 OK", "Content-Type: audio/flac\r\n", "fLaC-bytes"));
  }, lan);
  context_->providers.convert_to_wav = [](std::span<const std::uint8_t> bytes, audio::BodyWriter& out) -> Status {
    const std::string wav = "RIFF" + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return out.write(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
  };
  auto wav_session = ProxySession::https_network(upstream.url("/w.flac"), "127.0.0.1");
  wav_session.network_delivery = RendererTranscode::FlacToWavLpcm;
  const std::string wav_id = add_session(std::move(wav_session));
  context_->providers.load_cover = [](std::string_view, bool) -> std::optional<CoverBytes> {
    return CoverBytes{kPngCoverBytes, "png"};
  };
  context_->providers.read_thumbnail = [](std::string_view) -> std::optional<std::string> { return kJpegThumbBytes; };
  start();

  struct Case {
    std::string target;
    std::string range;  // extra header line, or empty
    std::string session;  // whose fetch report is checked, or empty
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {signed_target(file_id), "", file_id, 200},
      {signed_target(file_id), "Range: bytes=1000-\r\n", file_id, 206},
      {signed_target(file_id), "Range: bytes=9999999-\r\n", "", 416},
      {signed_target(relay_id), "", relay_id, 200},
      {signed_target(relay_id), "Range: bytes=3-\r\n", relay_id, 206},
      {signed_target(wav_id), "Range: bytes=-5\r\n", wav_id, 206},
      {"/cover/local:album:h", "", "", 200},
      {"/artwork/local:album:h", "", "", 200},
      {"/thumb/0123456789abcdef", "", "", 200},
  };
  for (const auto& [target, range, session, status] : cases) {
    SCOPED_TRACE(target + " " + range);
    const int reads_before = relay_chunks_read.load();
    const std::string head_only =
        send_and_receive(port_, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "\r\n");
    EXPECT_EQ(relay_chunks_read.load(), reads_before);
    if (!session.empty()) {
      EXPECT_FALSE(proxy_fetch_telemetry::take_session_fetch_telemetry(*context_->fetch_telemetry, session).has_value());
    }

    const std::string full = get(port_, target, range);
    const auto head_end = full.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << full;
    EXPECT_TRUE(head_only == full.substr(0, head_end + 4)) << head_only.substr(0, 600);
    EXPECT_TRUE(full.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << full.substr(0, head_end);
    if (session.empty()) continue;
    const auto telemetry = proxy_fetch_telemetry::take_session_fetch_telemetry(*context_->fetch_telemetry, session);
    ASSERT_TRUE(telemetry.has_value());
    EXPECT_EQ((*telemetry)["response_status"], status);
    EXPECT_EQ((*telemetry)["bytes_served"].get<std::uint64_t>(), full.size() - head_end - 4);
  }
}

TEST_F(ProxyListenerTest, StreamHostIsTheFirstCandidateThatReachesOurOwnHealthRoute) {
  start();
  LanAddress lan(NetworkView{[] {
                               return std::vector<InterfaceIpv4>{{"eth0", *parse_ipv4("192.168.1.20"), 24},
                                                                 {"wlp2s0", *parse_ipv4("10.0.0.5"), 8}};
                             },
                             []() -> std::optional<Ipv4> { return parse_ipv4("192.168.1.20"); },
                             [](std::string_view) { return false; }, testing::no_address_listing});
  const auto candidates = collect_stream_host_candidates(lan, "192.168.1.50");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().address, "192.168.1.20");
  EXPECT_EQ(candidates.front().source, "same-subnet");
  EXPECT_EQ(collect_stream_host_candidates(lan, "").size(), 2u);

  // The listener is on 127.0.0.1 only: 127.0.0.2 refuses, 127.0.0.1 answers.
  const std::vector<StreamHostCandidate> probed = {{"127.0.0.2", "same-subnet"}, {"127.0.0.1", "route-probe"}};
  EXPECT_EQ(pick_validated_stream_host(lan, "192.168.1.50", port_, probed).value_or(""), "127.0.0.1");
  // Nothing answers through the LAN: the primary LAN address, not blocking the play.
  EXPECT_EQ(pick_validated_stream_host(lan, "192.168.1.50", port_, {{"127.0.0.2", "same-subnet"}}).value_or(""),
            "192.168.1.20");
  // Not bound yet: no probes, the first same-subnet candidate.
  EXPECT_EQ(
      pick_validated_stream_host(lan, "192.168.1.50", 0, {{"10.1.1.1", "route-probe"}, {"10.2.2.2", "same-subnet"}})
          .value_or(""),
      "10.2.2.2");
  EXPECT_FALSE(self_probe_proxy_sync("", port_));
  EXPECT_TRUE(self_probe_proxy_sync("127.0.0.1", port_));
}

}  // namespace
}  // namespace corvane::proxy
