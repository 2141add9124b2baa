// The tunnel health loop against the fake quick-tunnel client, installed as the extracted
// `cloudflared` of a private data directory. Pauses run on a virtual clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "remote/tunnel_client_records.hpp"
#include "remote/tunnel_process.hpp"
#include "support/log_test_support.hpp"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr const char* kTestDomain = "tunnel.test";

class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvSetting() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Records each pause on a virtual clock and returns at once, until `hold_from` pauses were
// seen: later pauses wait for the stop, as a real pause would.
class VirtualPauses final : public TunnelLoopWaits {
 public:
  explicit VirtualPauses(std::size_t hold_from) : hold_from_(hold_from) {}
  void pause(seconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    waits_.push_back(duration);
    clock_.advance(duration);
    changed_.notify_all();
    if (waits_.size() >= hold_from_) changed_.wait(lock, stop, [] { return false; });
  }
  std::vector<seconds> wait_for_pauses(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return waits_.size() >= count; });
    return waits_;
  }
  time::SteadyTime now() const { return clock_.now_steady(); }

 private:
  std::size_t hold_from_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<seconds> waits_;
  time::VirtualClock clock_;
};

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

TunnelSupervisorOptions options(TunnelLoopWaits* waits = nullptr) {
  return {.quick_tunnel_domain = kTestDomain, .waits = waits, .announce = {}};
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TunnelProcessPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-tunnel-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::copy_file(FAKE_TUNNEL_BINARY, root_ / "data" / "cloudflared");
    std::filesystem::permissions(root_ / "data" / "cloudflared", std::filesystem::perms::owner_all);
    support_.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
    domain_.emplace("FAKE_TUNNEL_DOMAIN", kTestDomain);
    starts_.emplace("FAKE_TUNNEL_STARTS", (root_ / "starts.jsonl").string());
  }
  void TearDown() override {
    script_.reset();
    starts_.reset();
    domain_.reset();
    support_.reset();
    std::filesystem::remove_all(root_);
  }

  void use_script(const std::vector<std::string>& lines) {
    std::ofstream out(root_ / "script");
    for (const std::string& line : lines) out << line << "\n";
    script_.emplace("FAKE_TUNNEL_SCRIPT", (root_ / "script").string());
  }

  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> found;
    std::ifstream in(root_ / "starts.jsonl");
    for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line));
    return found;
  }

  std::optional<std::string> url_in(const proxy::TunnelUrlHolder& cell) {
    auto held = const_cast<proxy::TunnelUrlHolder&>(cell).lock();
    return *held;
  }

  std::filesystem::path root_;
  std::optional<EnvSetting> support_, domain_, starts_, script_;
};

// Answers one connection with a fixed HTTP reply.
class OneShotServer {
 public:
  OneShotServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[1024];
      (void)!::read(client, buffer, sizeof buffer);
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nproxy";
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

std::string fetch_through(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /api/health HTTP/1.0\r\n\r\n";
    (void)!::write(socket, request.data(), request.size());
    char buffer[1024];
    for (ssize_t got; (got = ::read(socket, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(socket);
  return answer;
}

TEST_F(TunnelProcessPeerTest, StartsOneClientAndPublishesItsUrl) {
  OneShotServer proxy;
  VirtualPauses pauses(1);
  std::vector<std::string> announced;
  std::vector<std::string> called_back;
  std::mutex seen_mutex;
  TunnelSupervisor supervisor({.quick_tunnel_domain = kTestDomain,
                               .waits = &pauses,
                               .announce = [&](const std::string& url) {
                                 std::lock_guard lock(seen_mutex);
                                 announced.push_back(url);
                               }});
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  ASSERT_TRUE(supervisor.spawn_tunnel(proxy.port(), cell, [&](const std::string& url) {
    std::lock_guard lock(seen_mutex);
    called_back.push_back(url);
  }));
  ASSERT_TRUE(eventually([&] { return url_in(*cell).has_value(); }));

  const auto records = starts();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"],
            nlohmann::json({"tunnel", "--url", "http://127.0.0.1:" + std::to_string(proxy.port())}));
  EXPECT_EQ(url_in(*cell), records[0]["url"].get<std::string>());
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(called_back, std::vector<std::string>{records[0]["url"].get<std::string>()});
    EXPECT_EQ(announced, called_back);
  }
  EXPECT_NE(fetch_through(records[0]["forward_port"].get<std::uint16_t>()).find("proxy"), std::string::npos);
  EXPECT_EQ(supervisor.client_pid(), records[0]["pid"].get<pid_t>());
  EXPECT_EQ(read_tunnel_client_records().size(), 1u);
}

TEST_F(TunnelProcessPeerTest, PausesFollowTheScheduleAndACrashEmptiesTheUrl) {
  use_script({"exit:1", "exit:1", "exit:1", "exit:1", "url", "rate_limit", "exit:0"});
  VirtualPauses pauses(7);
  TunnelSupervisor supervisor(options(&pauses));
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  const auto started_at = pauses.now();
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, cell, {}));

  ASSERT_TRUE(eventually([&] { return url_in(*cell).has_value(); }));
  EXPECT_EQ(pauses.wait_for_pauses(4), (std::vector<seconds>{10s, 20s, 40s, 60s}));
  const pid_t client = *supervisor.client_pid();
  ::kill(client, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !url_in(*cell).has_value(); }));

  EXPECT_EQ(pauses.wait_for_pauses(7), (std::vector<seconds>{10s, 20s, 40s, 60s, 5s, 900s, 60s}));
  EXPECT_EQ(pauses.now() - started_at, 1095s);
  EXPECT_EQ(starts().size(), 7u);
  EXPECT_FALSE(url_in(*cell).has_value());
}

TEST_F(TunnelProcessPeerTest, ShutdownLeavesNoClientEvenOneIgnoringSigterm) {
  use_script({"ignore_term"});
  TunnelSupervisor supervisor(options());
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, cell, {}));
  ASSERT_TRUE(eventually([&] { return url_in(*cell).has_value(); }));
  const pid_t client = *supervisor.client_pid();

  supervisor.shutdown_tunnel();

  EXPECT_TRUE(process_gone(client));
  EXPECT_FALSE(supervisor.is_running());
  EXPECT_FALSE(supervisor.client_pid().has_value());
  EXPECT_FALSE(url_in(*cell).has_value());
  EXPECT_TRUE(read_tunnel_client_records().empty());
}

TEST_F(TunnelProcessPeerTest, StopCutsThePauseShort) {
  use_script({"exit:3"});
  TunnelSupervisor supervisor(options());  // real, 10 s pause
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, nullptr, {}));
  ASSERT_TRUE(eventually([&] { return starts().size() == 1 && !supervisor.client_pid().has_value(); }));
  std::this_thread::sleep_for(200ms);  // into the pause
  const auto before = std::chrono::steady_clock::now();

  supervisor.shutdown_tunnel();

  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(supervisor.is_running());
}

TEST_F(TunnelProcessPeerTest, ASecondStartWhileTheUrlIsPendingStartsNoClient) {
  use_script({"never"});
  TunnelSupervisor supervisor(options());
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, cell, {}));
  ASSERT_TRUE(eventually([&] { return supervisor.client_pid().has_value(); }));
  const pid_t first = *supervisor.client_pid();

  EXPECT_FALSE(supervisor.spawn_tunnel(8080, cell, {}));
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(supervisor.client_pid(), first);
  EXPECT_FALSE(process_gone(first));
  supervisor.shutdown_tunnel();
  EXPECT_TRUE(process_gone(first));
}

// A client that stops giving lines but runs on (its output closed, or a line too long to take)
// is ended, the loop goes on to the next start, and a stop still finds the cell free.
TEST_F(TunnelProcessPeerTest, AClientThatStopsTalkingButRunsOnIsEndedAndStartedAgain) {
  for (const char* behaviour : {"close_output", "long_line"}) {
    SCOPED_TRACE(behaviour);
    std::filesystem::remove(root_ / "starts.jsonl");
    use_script({behaviour, "url"});
    VirtualPauses pauses(2);
    TunnelSupervisor supervisor(options(&pauses));
    auto cell = std::make_shared<proxy::TunnelUrlHolder>();
    ASSERT_TRUE(supervisor.spawn_tunnel(8080, cell, {}));
    ASSERT_TRUE(eventually([&] { return !starts().empty(); }));
    const pid_t first = starts()[0]["pid"].get<pid_t>();

    const bool ended = eventually([&] { return process_gone(first); });
    if (!ended) ::kill(first, SIGKILL);  // else the loop would hold the cell, and the stop, for good
    ASSERT_TRUE(ended) << "the silent client was left running";
    ASSERT_TRUE(eventually([&] { return url_in(*cell).has_value(); }));
    EXPECT_EQ(pauses.wait_for_pauses(1), std::vector<seconds>{10s});
    EXPECT_EQ(starts().size(), 2u);
    const pid_t second = *supervisor.client_pid();
    supervisor.shutdown_tunnel();
    EXPECT_TRUE(process_gone(second));
  }
}

// A client that prints URL after URL gets the first one published, once.
TEST_F(TunnelProcessPeerTest, OnlyTheFirstUrlOfARunIsTaken) {
  use_script({"urls:500"});
  VirtualPauses pauses(1);
  std::mutex seen_mutex;
  std::vector<std::string> announced, called_back;
  TunnelSupervisor supervisor({.quick_tunnel_domain = kTestDomain,
                               .waits = &pauses,
                               .announce = [&](const std::string& url) {
                                 std::lock_guard lock(seen_mutex);
                                 announced.push_back(url);
                               }});
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, nullptr, [&](const std::string& url) {
    std::lock_guard lock(seen_mutex);
    called_back.push_back(url);
  }));
  // The run's end, once every line was read: the pause after a run with a URL.
  EXPECT_EQ(pauses.wait_for_pauses(1), std::vector<seconds>{5s});
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(announced, std::vector<std::string>{"https://run-a.tunnel.test"});
  EXPECT_EQ(called_back, announced);
}

// What the client prints reaches the log escaped, with its secret values redacted.
TEST_F(TunnelProcessPeerTest, ClientLinesReachTheLogEscapedAndRedacted) {
  // The process's one text log, shared with the program's other tests that read log lines.
  const std::filesystem::path& log = log_test::process_text_log_path();
  use_script({"say:\x1b]0;owned\x07\x1b[2J token=sekrit-value-42 rest"});
  TunnelSupervisor supervisor(options());
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, cell, {}));
  ASSERT_TRUE(eventually([&] { return url_in(*cell).has_value(); }));
  supervisor.shutdown_tunnel();

  const std::string escaped = R"([Tunnel] cloudflared: 2026-12-19T12:00:00Z INF \x1b]0;owned\x07\x1b[2J token=[redacted] rest)";
  ASSERT_TRUE(eventually([&] { return read_text(log).find(escaped) != std::string::npos; })) << read_text(log);
  const std::string text = read_text(log);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_EQ(text.find("sekrit-value-42"), std::string::npos);
}

TEST_F(TunnelProcessPeerTest, MissingClientEndsTheLoopAndALaterStartTriesAgain) {
  std::filesystem::remove(root_ / "data" / "cloudflared");
  EnvSetting path("PATH", (root_ / "empty").string());
  TunnelSupervisor supervisor(options());
  ASSERT_TRUE(supervisor.spawn_tunnel(8080, nullptr, {}));
  ASSERT_TRUE(eventually([&] { return !supervisor.is_running(); }));
  EXPECT_TRUE(starts().empty());

  std::filesystem::copy_file(FAKE_TUNNEL_BINARY, root_ / "data" / "cloudflared");
  EXPECT_TRUE(supervisor.spawn_tunnel(8080, nullptr, {}));
  EXPECT_TRUE(eventually([&] { return starts().size() == 1; }));
}

}  // namespace
}  // namespace corvane::tunnel
