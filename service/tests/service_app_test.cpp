// The real corvane-service: start-up, lock files, the socket protocol, subscriptions, a second
// instance, a hand-off, a crash and the clean shutdowns.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/token_fp.hpp"
#include "common/http_client.hpp"
#include "ipc/ipc_client.hpp"
#include "service_control/instance_liveness.hpp"
#include "peers/fake_cloud_process.hpp"
#include "service_process.hpp"
#include "support/netns_sandbox.hpp"
#include "support/trusted_ca.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exited_with;
using testing::ServiceProcess;

class ServiceApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket path must fit 108 bytes.
    dir_ = fs::path("/tmp") / ("csvc-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 24);
    fs::remove_all(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
    // The service's stream proxy binds 8888 and up: in a namespace of its own where one can
    // be made, so it meets no other program's ports.
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svc", std::vector<std::string>{}, false);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    fs::remove_all(dir_);
  }

  fs::path socket() const { return dir_ / "corvane.sock"; }

  std::unique_ptr<ServiceProcess> start_service(std::vector<std::string> arguments = {}) {
    std::optional<testing::NetnsSandbox::Entered> inside;
    if (sandbox_->available()) inside.emplace(*sandbox_);
    return std::make_unique<ServiceProcess>(dir_, std::move(arguments));
  }

  std::string ask(std::string_view line, std::chrono::milliseconds limit = 2s) {
    auto reply = ipc::exchange_line(socket(), line, limit);
    return reply ? reply.value() : "ERROR: " + reply.error().message;
  }

  bool wait_for_ping(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ask("ping", 500ms) == R"({"pong":true})") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
};

// A raw connection that sends bytes as given and reads what comes back until the service
// closes or the limit passes.
std::optional<std::string> raw_exchange(const fs::path& socket, std::string_view bytes, std::chrono::milliseconds limit,
                                        bool close_sending_side = true) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  if (close_sending_side) ::shutdown(fd, SHUT_WR);
  timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      const bool timed_out = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      ::close(fd);
      if (timed_out) return std::nullopt;
      return received;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST_F(ServiceApp, version_flag_prints_and_exits_without_touching_anything) {
  for (const char* flag : {"--version", "-V"}) {
    auto service = start_service({"--whatever", flag});
    EXPECT_TRUE(exited_with(service->wait_exit(5s), 0)) << flag;
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ServiceApp, runs_answers_and_stops_on_prepare_shutdown_leaving_no_lock_files) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  EXPECT_EQ(read_file(dir_ / "service.lock"), std::to_string(service->pid()));
  EXPECT_EQ(read_file(dir_ / "service.instance.lock"), std::to_string(service->pid()));
  EXPECT_EQ(fs::status(socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto status = nlohmann::json::parse(ask("status"));
  EXPECT_EQ(status["pid"], service->pid());
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_EQ(status["tunnel_active"], false);
  EXPECT_TRUE(status["proxy_port"].is_number());
  const auto keys = ask("status");
  EXPECT_LT(keys.find("authenticated"), keys.find("pid"));
  EXPECT_LT(keys.find("renderers"), keys.find("running"));

  const auto identity = instance_liveness::parse_instance_json(ask("instance"));
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->is_service);
  EXPECT_EQ(identity->pid, static_cast<std::uint32_t>(service->pid()));
  const auto version = nlohmann::json::parse(ask("version"));
  EXPECT_EQ(version["version"], CORVANE_VERSION);
  EXPECT_EQ(version["git_sha"].get<std::string>().size(), 7u);
  EXPECT_EQ(ask("tunnel_url"), R"({"tunnel_url":null})");
  EXPECT_EQ(ask("renderers"), R"({"renderers":[]})");
  // Nobody signed in: an error, never a token.
  const auto token = nlohmann::json::parse(ask("ensure_fresh_token"));
  EXPECT_TRUE(token.contains("error"));
  EXPECT_FALSE(token.contains("access_token"));

  const int port = status["proxy_port"];
  if (port != 0) {
    std::optional<testing::NetnsSandbox::Entered> inside;
    if (sandbox_->available()) inside.emplace(*sandbox_);
    const auto body = instance_liveness::http_exchange(static_cast<std::uint16_t>(port), "GET", "/instance");
    ASSERT_TRUE(body);
    EXPECT_TRUE(instance_liveness::parse_instance_json(*body)->is_service);
  }

  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(10s), 0));
  EXPECT_FALSE(fs::exists(dir_ / "service.lock"));
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ServiceApp, auth_reload_re_reads_the_sign_in_and_names_the_token_on_disk) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  EXPECT_EQ(ask("auth_reload"), R"({"ok":true,"refresh_fp":null,"session_dead":false})");
  const fs::path heartbeat = dir_ / "auth.service_refresh_heartbeat";
  ASSERT_TRUE(fs::exists(heartbeat)) << "the reload counts as a turn of the service's refresh";
  EXPECT_EQ(fs::status(heartbeat).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string token = "refresh-token-from-the-page-1";
  {
    std::ofstream file(dir_ / "auth.json");
    file << nlohmann::json{{"email", "a@example.com"}, {"refresh_token", token}, {"user_id", "user-1"}}.dump();
  }
  const auto reply = nlohmann::json::parse(ask("auth_reload"));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["refresh_fp"], auth::token_fp(token));
  EXPECT_EQ(reply["session_dead"], false);

  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(10s), 0));
}

TEST_F(ServiceApp, a_data_folder_left_open_is_made_private_and_the_library_folder_is_created_private) {
  constexpr auto kOpenToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(dir_);
  fs::permissions(dir_, kOpenToAll, fs::perm_options::replace);
  // The mask a service started by hand or by a unit inherits.
  const mode_t previous_mask = ::umask(022);
  auto service = start_service();
  ::umask(previous_mask);
  ASSERT_TRUE(wait_for_ping());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path library = dir_ / "local-core";
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !fs::exists(library) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::is_directory(library));
  EXPECT_EQ(fs::status(library).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(10s), 0));
}

// The service never has a web view: its start is recorded as a page detached while the
// engine keeps playing, for the diagnostics that follow the page's comings and goings.
TEST_F(ServiceApp, its_start_writes_the_web_view_detached_beacon) {
  const fs::path diagnostic_log = dir_ / "xdg-data" / "corvane" / "corvane-diagnostic.jsonl";
  ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
  auto service = start_service();
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(wait_for_ping());
  std::vector<nlohmann::json> detached;
  std::ifstream log(diagnostic_log);
  for (std::string line; std::getline(log, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("msg", "") == "[DisposableRemote] event=webview_remote_detached") {
      detached.push_back(event);
    }
  }
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0]["cat"], "system");
  EXPECT_EQ(detached[0]["data"], (nlohmann::json{{"reason", "engine_start_no_webview"},
                                                 {"engine_keeps_playing", true},
                                                 {"os", "linux"},
                                                 {"event", "webview_remote_detached"}}));
  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(10s), 0));
}

TEST_F(ServiceApp, sigterm_is_a_clean_shutdown_and_a_second_one_changes_nothing) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  service->signal(SIGTERM);
  service->signal(SIGTERM);
  EXPECT_TRUE(exited_with(service->wait_exit(10s), 0));
  EXPECT_FALSE(fs::exists(dir_ / "service.lock"));
}

// Gone, or a zombie that nobody reaps: an orphan goes to the machine's first process.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// The service's tunnel client never outlives it: SIGTERM unregisters and stops it, and a
// service killed outright takes its client along.
TEST_F(ServiceApp, the_tunnel_client_ends_with_the_service_however_the_service_ends) {
  if (!sandbox_->available()) GTEST_SKIP() << "network namespaces need root";
  struct Case {
    const char* name;
    int signal;
    bool unregisters;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, true}, Case{"SIGKILL", SIGKILL, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(FAKE_TUNNEL_BINARY, dir_ / "cloudflared");
    fs::permissions(dir_ / "cloudflared", fs::perms::owner_all);
    const fs::path starts = dir_ / "tunnel-starts.jsonl";
    const auto cloud = testing::make_inside<FakeCloudProcess>(
        *sandbox_, std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--apikey", "anon-key"});
    ASSERT_TRUE(cloud->ready()) << cloud->ready_line();
    const testing::TrustedCa trust(cloud->ca_file());
    ::setenv("CORVANE_API_ORIGIN", cloud->origin("api").c_str(), 1);
    ::setenv("CORVANE_TUNNEL_DOMAIN", "tunnel.test", 1);
    ::setenv("FAKE_TUNNEL_DOMAIN", "tunnel.test", 1);
    ::setenv("FAKE_TUNNEL_STARTS", starts.c_str(), 1);
    const auto requests_to = [&](const std::string& path) {
      std::size_t count = 0;
      for (const auto& event : cloud->events("request")) count += event.value("path", "") == path ? 1 : 0;
      return count;
    };

    auto service = start_service();
    const auto wait_until = [](auto predicate, std::chrono::milliseconds limit) {
      for (const auto deadline = std::chrono::steady_clock::now() + limit; !predicate();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
      }
      return true;
    };
    ASSERT_TRUE(wait_until([&] { return requests_to("/api/library/tunnel") > 0; }, 30s)) << "no URL was registered";
    const auto record = nlohmann::json::parse(read_file(starts).substr(0, read_file(starts).find('\n')));
    const pid_t client = record["pid"].get<pid_t>();

    service->signal(c.signal);
    ASSERT_TRUE(service->wait_exit(20s));
    EXPECT_TRUE(wait_until([&] { return process_ended(client); }, 10s)) << "the tunnel client still runs";
    if (!process_ended(client)) ::kill(client, SIGKILL);
    if (c.unregisters) {
      EXPECT_EQ(requests_to("/api/peers/unregister"), 1u);
    }
    for (const char* name : {"CORVANE_API_ORIGIN", "CORVANE_TUNNEL_DOMAIN", "FAKE_TUNNEL_DOMAIN", "FAKE_TUNNEL_STARTS"}) {
      ::unsetenv(name);
    }
  }
}

// A tunnel client (a remote page) registers a file of a library source with the service's
// proxy, naming this machine, and fetches it through the tunnel with the URL it is given; a
// file outside the sources, or another machine's id, is refused.
TEST_F(ServiceApp, a_tunnel_client_registers_a_library_file_and_fetches_it_through_the_tunnel) {
  if (!sandbox_->available()) GTEST_SKIP() << "network namespaces need root";
  fs::create_directories(dir_ / "music");
  fs::create_directories(dir_ / "elsewhere");
  const std::string track = "fLaC" + std::string(5000, 'm');
  std::ofstream(dir_ / "music" / "one.flac") << track;
  std::ofstream(dir_ / "elsewhere" / "two.flac") << track;
  std::ofstream(dir_ / "library_sources.json")
      << nlohmann::json{{"sources", {{{"id", "music"}, {"path", (dir_ / "music").string()}, {"label", "Music"}}}}}.dump();
  std::ofstream(dir_ / "machine_id") << "svc-machine-1";
  fs::copy_file(FAKE_TUNNEL_BINARY, dir_ / "cloudflared");
  fs::permissions(dir_ / "cloudflared", fs::perms::owner_all);
  const fs::path starts = dir_ / "tunnel-starts.jsonl";
  const auto cloud = testing::make_inside<FakeCloudProcess>(
      *sandbox_, std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--apikey", "anon-key"});
  ASSERT_TRUE(cloud->ready()) << cloud->ready_line();
  const testing::TrustedCa trust(cloud->ca_file());
  ::setenv("CORVANE_API_ORIGIN", cloud->origin("api").c_str(), 1);
  ::setenv("CORVANE_TUNNEL_DOMAIN", "tunnel.test", 1);
  ::setenv("FAKE_TUNNEL_DOMAIN", "tunnel.test", 1);
  ::setenv("FAKE_TUNNEL_STARTS", starts.c_str(), 1);

  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  const auto started = [&] { return read_file(starts).find('\n') != std::string::npos; };
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; !started();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tunnel client was not started";
    std::this_thread::sleep_for(50ms);
  }
  const auto record = nlohmann::json::parse(read_file(starts).substr(0, read_file(starts).find('\n')));
  const std::string tunnel_url = record["url"];
  const std::string forward = "http://127.0.0.1:" + std::to_string(record["forward_port"].get<int>());
  // The tunnel URL reaches the proxy once the service has taken it.
  const auto service_tunnel_url = [&] {
    const auto reply = nlohmann::json::parse(ask("tunnel_url"), nullptr, false);
    return reply.is_object() && reply["tunnel_url"].is_string() ? reply["tunnel_url"].get<std::string>() : std::string();
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; service_tunnel_url() != tunnel_url;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ask("tunnel_url");
    std::this_thread::sleep_for(50ms);
  }

  std::optional<testing::NetnsSandbox::Entered> inside;
  inside.emplace(*sandbox_);
  const auto send = [&](HttpMethod method, const std::string& path, std::string body) {
    HttpRequest request;
    request.method = method;
    request.url = forward + path;
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    request.total_timeout = 5s;
    return HttpClient().send(std::move(request));
  };
  const auto register_file = [&](const fs::path& file, const std::string& machine) {
    return send(HttpMethod::post, "/api/register-file",
                nlohmann::json{{"file_path", file.string()}, {"machine_id", machine}}.dump());
  };

  const auto registered = register_file(dir_ / "music" / "one.flac", "svc-machine-1");
  ASSERT_TRUE(registered) << registered.error().message;
  ASSERT_EQ(registered->status, 200) << registered->body;
  const auto answer = nlohmann::json::parse(registered->body);
  const std::string url = answer.value("url", "");
  ASSERT_TRUE(url.starts_with(tunnel_url + "/stream/")) << answer.dump();
  EXPECT_TRUE(answer["expiresAt"].is_number()) << answer.dump();
  const auto fetched = send(HttpMethod::get, url.substr(tunnel_url.size()), "");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, track);

  for (const auto& [file, machine] : {std::pair{dir_ / "elsewhere" / "two.flac", std::string("svc-machine-1")},
                                      std::pair{dir_ / "music" / "one.flac", std::string("another-machine")}}) {
    const auto refused = register_file(file, machine);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 403) << file << " " << machine;
  }
  inside.reset();

  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(20s), 0));
  for (const char* name : {"CORVANE_API_ORIGIN", "CORVANE_TUNNEL_DOMAIN", "FAKE_TUNNEL_DOMAIN", "FAKE_TUNNEL_STARTS"}) {
    ::unsetenv(name);
  }
}

TEST_F(ServiceApp, malformed_requests_get_their_reply_or_a_close_and_ping_still_answers) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  const std::string unknown = "{\"error\":\"unknown command\"}\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> reply;  // nothing: closed without a reply
  };
  const std::vector<Case> cases = {
      {"padded with a carriage return", "  ping \r\n", "{\"pong\":true}\n"},
      {"no line end, sending side closed", "ping", "{\"pong\":true}\n"},
      {"wrong case", "PING\n", unknown},
      {"extra words", "ping now\n", unknown},
      {"empty line", "\n", unknown},
      {"nothing at all", "", ""},
      {"two lines at once", "ping\nstatus\n", "{\"pong\":true}\n"},
      {"invalid UTF-8", "pi\xffng\n", ""},
      {"relay without a text event", "relay_event {\"event\":1}\n", unknown},
      {"relay of malformed JSON", "relay_event {\"event\":\n", unknown},
      {"relay of an event the page never takes this way", "relay_event {\"event\":\"auth:health\"}\n",
       "{\"error\":\"event not relayable\"}\n"},
      {"relay with nobody subscribed", "relay_event {\"event\":\"transport-state-changed\"}\n",
       "{\"relayed\":true,\"subscribers\":false}\n"},
      {"1 MiB without a line end", std::string(1 << 20, 'x'), "{\"error\":\"request too long\"}\n"},
  };
  for (const auto& c : cases) {
    const auto reply = raw_exchange(socket(), c.bytes, 5s);
    ASSERT_TRUE(reply.has_value()) << c.name << ": no close within the limit";
    EXPECT_EQ(*reply, c.reply.value_or("")) << c.name;
  }
  EXPECT_EQ(ask("ping"), R"({"pong":true})");
}

TEST_F(ServiceApp, another_user_cannot_reach_the_socket) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "needs root, setpriv and python3 to act as another user";
  }
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  const std::string client =
      "/usr/bin/python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX); s.settimeout(5); "
      "s.connect(sys.argv[1]); s.sendall(b'ping\\n'); sys.exit(0 if s.recv(100) else 3)\" " +
      socket().string() + " 2>/dev/null";
  const int as_us = std::system(client.c_str());
  ASSERT_TRUE(WIFEXITED(as_us) && WEXITSTATUS(as_us) == 0) << "the client itself works";
  const int as_other = std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups " + client).c_str());
  EXPECT_TRUE(WIFEXITED(as_other) && WEXITSTATUS(as_other) != 0) << "another user got an answer";
  EXPECT_EQ(ask("ping"), R"({"pong":true})");
}

TEST_F(ServiceApp, idle_connections_do_not_starve_ping) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(ask("ping"), R"({"pong":true})");
  // A silent client is cut off once its read limit passes.
  char byte;
  timeval timeout{15, 0};
  ::setsockopt(idle[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  EXPECT_EQ(::recv(idle[0], &byte, 1, 0), 0);
  for (const int fd : idle) ::close(fd);
}

TEST_F(ServiceApp, silent_clients_past_the_cap_give_way_oldest_first_and_a_client_mid_request_keeps_its_place) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  auto connect_client = [this] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  // Older than every silent client, and half-way through its request line.
  const int mid_request = connect_client();
  ASSERT_EQ(::send(mid_request, "pi", 2, MSG_NOSIGNAL), 2);
  // One round trip behind it: the service has taken its first bytes meanwhile.
  ASSERT_TRUE(wait_for_ping());
  // Past the cap of 512, none of them ever sending a byte.
  std::vector<int> silent;
  for (int i = 0; i < 600; ++i) silent.push_back(connect_client());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("ping", 1s), R"({"pong":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // The oldest silent client was closed long before its read limit; the newest keeps its place.
  char byte;
  timeval timeout{3, 0};
  for (const int fd : {silent.front(), silent.back()}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  EXPECT_EQ(::recv(silent.front(), &byte, 1, 0), 0) << "the oldest silent client is still open";
  EXPECT_EQ(::recv(silent.back(), &byte, 1, MSG_DONTWAIT), -1) << "the newest silent client was closed";
  ASSERT_EQ(::send(mid_request, "ng\n", 3, MSG_NOSIGNAL), 3);
  ::shutdown(mid_request, SHUT_WR);
  ::setsockopt(mid_request, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string reply;
  char buffer[256];
  for (ssize_t got; (got = ::recv(mid_request, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(reply, "{\"pong\":true}\n");
  ::close(mid_request);
  for (const int fd : silent) ::close(fd);
}

TEST_F(ServiceApp, subscribers_receive_relayed_events_numbered_and_in_order) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
  std::vector<int> subscribers;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd, "subscribe_events\n", 17, MSG_NOSIGNAL), 17);
    subscribers.push_back(fd);
  }
  // Registration happens on the service's side: relay warm-up events until each subscriber
  // has seen one; everything after that must arrive complete and in order.
  std::vector<std::string> pending(subscribers.size());
  auto next_line = [&](std::size_t index) -> std::optional<nlohmann::json> {
    const int fd = subscribers[index];
    while (pending[index].find('\n') == std::string::npos) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 5000) <= 0) return std::nullopt;
      char buffer[8192];
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return std::nullopt;
      pending[index].append(buffer, static_cast<std::size_t>(got));
    }
    const auto end = pending[index].find('\n');
    auto line = nlohmann::json::parse(pending[index].substr(0, end));
    pending[index].erase(0, end + 1);
    return line;
  };
  for (std::size_t index = 0; index < subscribers.size(); ++index) {
    bool warmed = false;
    for (int attempt = 0; attempt < 100 && !warmed; ++attempt) {
      (void)ask(R"(relay_event {"event":"renderer-position-changed","payload":{"warmup":true}})");
      pollfd wait{subscribers[index], POLLIN, 0};
      if (pending[index].empty() && ::poll(&wait, 1, 50) <= 0) continue;
      warmed = next_line(index).has_value();
    }
    ASSERT_TRUE(warmed) << "subscriber " << index << " never received an event";
  }
  // Nobody reads until all are relayed, and the padding outgrows the sockets' buffers: lines
  // go out whole, in part and queued, and must still arrive whole and in order.
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    const std::string pad(static_cast<std::size_t>(i % 7) * 3000, 'p');
    ASSERT_EQ(ask(R"(relay_event {"event":"transport-state-changed","payload":{"n":)" + std::to_string(i) +
                  R"(,"pad":")" + pad + "\"}}"),
              R"({"relayed":true,"subscribers":true})");
  }
  for (std::size_t index = 0; index < subscribers.size(); ++index) {
    int next = 0;
    while (next < kEvents) {
      const auto line = next_line(index);
      ASSERT_TRUE(line.has_value()) << "events stopped at " << next;
      if ((*line)["event"] != "transport-state-changed") continue;
      ASSERT_EQ((*line)["payload"]["n"], next) << "lost or reordered";
      ++next;
    }
    ::close(subscribers[index]);
  }
}

// A subscriber that never reads is dropped once its queue overflows, and its stream ends; one
// that keeps up meanwhile gets every event, and the service goes on answering.
TEST_F(ServiceApp, a_subscriber_that_never_reads_is_dropped_while_one_that_keeps_up_gets_every_event) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  auto subscribe = [this] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
    (void)::send(fd, "subscribe_events\n", 17, MSG_NOSIGNAL);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
  };
  const int laggard = subscribe();
  const int keeping_up = subscribe();
  ASSERT_GE(laggard, 0);
  ASSERT_GE(keeping_up, 0);
  for (const int fd : {laggard, keeping_up}) {
    bool registered = false;
    for (int attempt = 0; attempt < 100 && !registered; ++attempt) {
      (void)ask(R"(relay_event {"event":"renderer-position-changed","payload":{}})");
      pollfd wait{fd, POLLIN, 0};
      registered = ::poll(&wait, 1, 50) > 0;
    }
    ASSERT_TRUE(registered);
  }
  // Reads numbered events in order from `fd` until `limit` or the end of its stream; how many.
  auto read_numbered = [](int fd, int limit, bool& ended) {
    std::string pending;
    char buffer[65536];
    int next = 0;
    while (next < limit) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        ended = got == 0;
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto line = nlohmann::json::parse(pending.substr(start, end - start));
        if (line["event"] != "transport-state-changed") continue;
        if (line["payload"]["n"] != next) return next;
        ++next;
      }
      pending.erase(0, start);
    }
    return next;
  };
  // Past the queue's bound plus what the laggard's socket buffer holds.
  constexpr int kEvents = 6000;
  bool keeping_up_ended = false;
  int kept_up_with = 0;
  std::thread reader([&] { kept_up_with = read_numbered(keeping_up, kEvents, keeping_up_ended); });
  const std::string pad(1000, 'p');
  for (int i = 0; i < kEvents; ++i) {
    const std::string reply = ask(R"(relay_event {"event":"transport-state-changed","payload":{"n":)" +
                                  std::to_string(i) + R"(,"pad":")" + pad + "\"}}");
    if (reply != R"({"relayed":true,"subscribers":true})") {
      ADD_FAILURE() << "event " << i << ": " << reply;
      break;
    }
  }
  reader.join();
  EXPECT_EQ(kept_up_with, kEvents) << "lost, reordered or cut off";
  bool laggard_ended = false;
  const int laggard_got = read_numbered(laggard, kEvents, laggard_ended);
  EXPECT_TRUE(laggard_ended) << "the laggard's stream did not end";
  EXPECT_LT(laggard_got, kEvents);
  EXPECT_EQ(ask("ping"), R"({"pong":true})");
  ::close(laggard);
  ::close(keeping_up);
}

TEST_F(ServiceApp, a_second_instance_exits_zero_and_a_handoff_lets_it_take_over) {
  auto first = start_service();
  ASSERT_TRUE(wait_for_ping());
  {
    auto duplicate = start_service();
    EXPECT_TRUE(exited_with(duplicate->wait_exit(5s), 0));
  }
  EXPECT_TRUE(first->running());

  // A fresh hand-off record: the newcomer keeps trying and takes over when the first exits.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::ofstream(dir_ / "instance_handoff.json")
      << R"({"phase":"drain","started_ms":)" << now_ms << R"(,"initiator_pid":1,"reason":"test"})";
  auto successor = start_service();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(successor->running());
  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(first->wait_exit(10s), 0));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && read_file(dir_ / "service.lock") != std::to_string(successor->pid())) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read_file(dir_ / "service.lock"), std::to_string(successor->pid()));
  EXPECT_TRUE(wait_for_ping());
  EXPECT_EQ(nlohmann::json::parse(ask("status"))["pid"], successor->pid());
}

TEST_F(ServiceApp, after_a_crash_the_next_start_clears_the_stale_socket_and_pid_file) {
  pid_t crashed_pid = 0;
  {
    auto crashed = start_service();
    ASSERT_TRUE(wait_for_ping());
    crashed_pid = crashed->pid();
    crashed->signal(SIGKILL);
    crashed->wait_exit(5s);
  }
  ASSERT_TRUE(fs::exists(socket()));
  ASSERT_EQ(read_file(dir_ / "service.lock"), std::to_string(crashed_pid));
  EXPECT_TRUE(ask("ping").starts_with("ERROR: connect to daemon socket"));
  auto next = start_service();
  ASSERT_TRUE(wait_for_ping());
  EXPECT_EQ(read_file(dir_ / "service.lock"), std::to_string(next->pid()));
}

TEST_F(ServiceApp, a_channel_reset_request_rebinds_the_listener) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_ping());
  // A rebound socket is a new file: a later change time (its inode number may be reused).
  std::this_thread::sleep_for(20ms);
  struct stat before {};
  ::stat(socket().c_str(), &before);
  auto rebound = [&before](const struct stat& now) {
    return now.st_ino != before.st_ino || now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
  };
  std::ofstream(dir_ / "ipc_channel_reset.request") << R"({"new_fp":"none","old_fp":"ab12cd34","requested_at":1})";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  struct stat after {};
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = !fs::exists(dir_ / "ipc_channel_reset.request") && ::stat(socket().c_str(), &after) == 0 && rebound(after);
    if (!done) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(done) << "the request was consumed and a new socket bound";
  EXPECT_TRUE(wait_for_ping());
}

}  // namespace
}  // namespace corvane
