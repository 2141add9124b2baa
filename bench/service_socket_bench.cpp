// The service socket against its floor: "ping" round trips on a fresh connection each (one
// client, then 16 at once) to the real corvane-service, side by side with a bare Asio
// line-echo server on a Unix socket, and the rate of relayed events reaching 1 and 4
// subscribers, every event numbered and checked for loss and order. Each side is warmed up
// first; the service and its floor (and 1 and 4 subscribers) take turns in rounds, and the
// counters give the best round and the median ratio of the rounds, with the load average.
//
//   build/bench/service_socket_bench

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// The floor: accept, read one line, write it back, close.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) : acceptor_(io_) {
    fs::remove(path);
    acceptor_.open(Local());
    acceptor_.bind(Local::endpoint(path.string()));
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(Local::socket socket) {
    std::string line;
    auto [error, size] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(line, 65536), '\n', asio::as_tuple(asio::use_awaitable));
    if (!error) co_await asio::async_write(socket, asio::buffer(line.data(), size), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  Local::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

class Service {
 public:
  explicit Service(const fs::path& dir) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      ::execl(CORVANE_SERVICE_BINARY, CORVANE_SERVICE_BINARY, nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = corvane::ipc::exchange_line(socket(), "ping", 500ms);
      if (reply && reply.value() == R"({"pong":true})") return;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  fs::path socket() const { return dir_ / "corvane.sock"; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Short, under /tmp: a socket path must fit 108 bytes. Removed when the bench ends.
struct BenchDir {
  BenchDir() : path(fs::path("/tmp") / ("csvc-bench-" + std::to_string(::getpid()))) { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

fs::path bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

Service& service() {
  static Service instance(bench_dir() / "svc");
  return instance;
}

EchoServer& echo_server() {
  static EchoServer instance(bench_dir() / "echo.sock");
  return instance;
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// The machine is shared: the one-minute load goes with every figure.
double load_average() {
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

// `samples` round trips per client, `clients` at once, each on a fresh connection; false when
// one failed.
bool round_trips(const fs::path& socket, int clients, int samples, std::vector<double>& out) {
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = per_client[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(samples));
      for (int i = 0; i < samples; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = corvane::ipc::exchange_line(socket, "ping", 2s);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!reply) ++failures;
        mine.push_back(std::chrono::duration<double, std::micro>(took).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  out.clear();
  for (auto& mine : per_client) out.insert(out.end(), mine.begin(), mine.end());
  return failures.load() == 0;
}

// The service and the floor take turns in short rounds, so a burst of load elsewhere on the
// machine hits both alike; each figure is the best round, each ratio the median of the rounds'
// ratios.
void BM_PingAgainstFloor(benchmark::State& state) {
  constexpr int kRounds = 7;
  constexpr int kSamplesPerRound = 300;
  constexpr int kWarmUp = 100;
  const int clients = static_cast<int>(state.range(0));
  const fs::path floor_socket = bench_dir() / "echo.sock";
  echo_server();
  const fs::path service_socket = service().socket();
  const double load_before = load_average();
  std::vector<double> floor_p50, floor_p99, service_p50, service_p99, p50_ratio, p99_ratio;
  bool ok = true;
  for (auto _ : state) {
    std::vector<double> samples;
    ok = round_trips(floor_socket, clients, kWarmUp, samples) && ok;
    ok = round_trips(service_socket, clients, kWarmUp, samples) && ok;
    for (int round = 0; round < kRounds && ok; ++round) {
      // Alternate who goes first: a target that always follows the other would inherit its
      // connections still closing.
      for (int turn = 0; turn < 2; ++turn) {
        const bool floor_turn = (turn == 0) == (round % 2 == 0);
        ok = round_trips(floor_turn ? floor_socket : service_socket, clients, kSamplesPerRound, samples) && ok;
        (floor_turn ? floor_p50 : service_p50).push_back(percentile(samples, 0.50));
        (floor_turn ? floor_p99 : service_p99).push_back(percentile(samples, 0.99));
      }
      p50_ratio.push_back(service_p50.back() / floor_p50.back());
      p99_ratio.push_back(service_p99.back() / floor_p99.back());
    }
  }
  if (!ok) {
    state.SkipWithError("a round trip failed");
    return;
  }
  state.counters["floor_p50_us"] = best(floor_p50);
  state.counters["floor_p99_us"] = best(floor_p99);
  state.counters["service_p50_us"] = best(service_p50);
  state.counters["service_p99_us"] = best(service_p99);
  state.counters["p50_ratio"] = median(p50_ratio);
  state.counters["p99_ratio"] = median(p99_ratio);
  state.counters["load1"] = std::max(load_before, load_average());
}

int connect_subscriber(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  (void)::send(fd, "subscribe_events\n", 17, MSG_NOSIGNAL);
  return fd;
}

// Reads numbered events until `count` arrived in order; false on loss, reorder or silence.
bool read_numbered(int fd, int count) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string received;
  char buffer[65536];
  int next = 0;
  while (next < count) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    std::size_t end;
    while ((end = received.find('\n', start)) != std::string::npos) {
      const std::string_view line(received.data() + start, end - start);
      start = end + 1;
      const auto marker = line.find("\"n\":");
      if (marker == std::string_view::npos) continue;  // a warm-up event
      if (std::atoi(line.data() + marker + 4) != next) return false;
      ++next;
    }
    received.erase(0, start);
  }
  return true;
}

// Relays `events` numbered events to `subscribers` fresh subscribers; events per second from
// the first relay to the last line read, or 0 when one was lost or reordered.
double fan_out_rate(int subscribers, int events) {
  constexpr int kSenders = 4;
  std::vector<int> fds;
  for (int s = 0; s < subscribers; ++s) fds.push_back(connect_subscriber(service().socket()));
  // Until every subscriber is registered, a warm-up event reaches fewer than all.
  for (int tries = 0; tries < 200; ++tries) {
    auto reply = corvane::ipc::exchange_line(service().socket(),
                                             R"(relay_event {"event":"renderer-position-changed","payload":{}})", 2s);
    if (reply && reply.value().find("true}") != std::string::npos && tries > 20) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  std::atomic<int> broken{0};
  for (const int fd : fds) readers.emplace_back([&, fd] { broken += read_numbered(fd, events) ? 0 : 1; });
  // The events must stay in order: one sender at a time per number, senders take turns.
  std::atomic<int> next_number{0};
  std::mutex order;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      while (true) {
        std::lock_guard lock(order);
        const int n = next_number.fetch_add(1);
        if (n >= events) return;
        (void)corvane::ipc::exchange_line(
            service().socket(),
            R"(relay_event {"event":"transport-state-changed","payload":{"n":)" + std::to_string(n) + "}}", 2s);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  for (auto& reader : readers) reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const int fd : fds) ::close(fd);
  std::this_thread::sleep_for(100ms);
  return broken.load() == 0 ? static_cast<double>(events) / seconds : 0;
}

// One subscriber and four take turns, as the ping rounds do.
void BM_EventFanOut(benchmark::State& state) {
  constexpr int kRounds = 5;
  constexpr int kEvents = 3000;
  const double load_before = load_average();
  std::vector<double> one, four, ratio;
  for (auto _ : state) {
    (void)fan_out_rate(1, 500);
    for (int round = 0; round < kRounds; ++round) {
      const bool one_first = round % 2 == 0;
      const double first = fan_out_rate(one_first ? 1 : 4, kEvents);
      const double second = fan_out_rate(one_first ? 4 : 1, kEvents);
      one.push_back(one_first ? first : second);
      four.push_back(one_first ? second : first);
      if (one.back() == 0 || four.back() == 0) {
        state.SkipWithError("events lost or reordered");
        return;
      }
      ratio.push_back(four.back() / one.back());
    }
  }
  state.counters["events_per_s_1"] = *std::max_element(one.begin(), one.end());
  state.counters["events_per_s_4"] = *std::max_element(four.begin(), four.end());
  state.counters["ratio_4_to_1"] = median(ratio);
  state.counters["load1"] = std::max(load_before, load_average());
}

}  // namespace

BENCHMARK(BM_PingAgainstFloor)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventFanOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
