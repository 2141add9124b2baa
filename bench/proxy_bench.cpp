// The stream proxy against nginx, side by side on loopback: throughput of a 50 MB file and
// requests per second of 4 KB byte ranges, one client at a time. bench/proxy/compare.sh runs
// this and the concurrent wrk load in one go. With "--serve FILE" the binary only serves
// FILE and prints its stream target, for outside load generators.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/time.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "proxy/tokens.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kLargeFileBytes = 50u * 1024u * 1024u;
constexpr std::size_t kRangeBytes = 4096;

struct Servers {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::unique_ptr<proxy::ProxyListener> proxy;
  std::string proxy_target;
  pid_t nginx = -1;
  std::uint16_t nginx_port = 0;
};

Servers* g_servers = nullptr;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::filesystem::path make_file(const std::filesystem::path& dir) {
  const auto path = dir / "track.flac";
  std::string bytes(kLargeFileBytes, '\0');
  std::mt19937_64 random(42);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string start_proxy_for(Servers& servers) {
  proxy::set_proxy_secret(std::vector<std::uint8_t>(32, 7));
  auto context = std::make_shared<proxy::ProxyContext>();
  context->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  (*context->sessions->lock())["bench"] =
      proxy_session::ProxySession::local_file(servers.file.string(), proxy_session::StreamConsumer::Browser);
  proxy::ListenerOptions options;
  options.bind_address = "127.0.0.1";
  options.first_port = 0;
  options.last_port = 0;
  // PROXY_IO_THREADS compares thread counts; the default is what the programs run with.
  if (const char* threads = std::getenv("PROXY_IO_THREADS")) options.io_threads = static_cast<unsigned>(std::atoi(threads));
  auto bound = proxy::ProxyListener::bind(options, context);
  if (!bound) {
    std::cerr << "proxy: " << bound.error().message << "\n";
    std::exit(1);
  }
  servers.proxy = std::move(*bound);
  const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 86400);
  return "/stream/bench/" + proxy::generate_token("bench", expiry) + "/" + std::to_string(expiry);
}

void start_nginx(Servers& servers) {
  servers.nginx_port = free_port();
  const auto config = servers.dir / "nginx.conf";
  std::ofstream(config) << "daemon off;\nworker_processes auto;\npid " << (servers.dir / "nginx.pid").string()
                        << ";\nerror_log " << (servers.dir / "nginx.err").string()
                        << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                        << "  tcp_nopush on;\n  client_body_temp_path " << servers.dir.string() << ";\n"
                        << "  server {\n    listen 127.0.0.1:" << servers.nginx_port << ";\n    root "
                        << servers.dir.string() << ";\n    keepalive_timeout 0;\n  }\n}\n";
  servers.nginx = ::fork();
  if (servers.nginx == 0) {
    ::execlp("nginx", "nginx", "-c", config.c_str(), "-p", servers.dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// One request, one connection (both servers close after the reply); answers the bytes read.
std::size_t fetch(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  static thread_local std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  while (true) {
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
  }
  ::close(fd);
  return total;
}

std::uint16_t port_of(int server) { return server == 0 ? g_servers->proxy->port() : g_servers->nginx_port; }
std::string target_of(int server) { return server == 0 ? g_servers->proxy_target : "/track.flac"; }

void BM_LargeFile(benchmark::State& state) {
  const int server = static_cast<int>(state.range(0));
  if (server == 1 && g_servers->nginx <= 0) return state.SkipWithError("nginx not found");
  state.SetLabel(server == 0 ? "proxy" : "nginx");
  const std::string request = "GET " + target_of(server) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t got = fetch(port_of(server), request);
    if (got < kLargeFileBytes) return state.SkipWithError("short reply");
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Range4K(benchmark::State& state) {
  const int server = static_cast<int>(state.range(0));
  if (server == 1 && g_servers->nginx <= 0) return state.SkipWithError("nginx not found");
  state.SetLabel(server == 0 ? "proxy" : "nginx");
  std::mt19937_64 random(7);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t first = random() % (kLargeFileBytes - kRangeBytes);
    const std::string request = "GET " + target_of(server) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                                std::to_string(first) + "-" + std::to_string(first + kRangeBytes - 1) +
                                "\r\nConnection: close\r\n\r\n";
    const std::size_t got = fetch(port_of(server), request);
    if (got < kRangeBytes) return state.SkipWithError("short reply");
    bytes += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_LargeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Range4K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

std::filesystem::path make_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-proxy-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
  // nginx workers drop to an unprivileged user; they must be able to read the test file.
  std::filesystem::permissions(pattern, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Servers servers;
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    servers.file = argv[2];
    const std::string target = start_proxy_for(servers);
    std::cout << "http://127.0.0.1:" << servers.proxy->port() << target << std::endl;
    // Serves until standard input closes.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  servers.dir = make_dir();
  servers.file = make_file(servers.dir);
  servers.proxy_target = start_proxy_for(servers);
  start_nginx(servers);
  g_servers = &servers;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  servers.proxy.reset();
  if (servers.nginx > 0) {
    ::kill(servers.nginx, SIGQUIT);
    ::waitpid(servers.nginx, nullptr, 0);
  }
  std::filesystem::remove_all(servers.dir);
  return 0;
}
