// The service's access token over its socket against the socket's own floor: the real
// corvane-service, signed in against the fake cloud and holding a live token, answers
// "ensure_fresh_token" from memory; "ping" on the same kind of connection (a fresh one per
// request, as the app's client makes them) is the floor. The two take turns in rounds; the
// counters give the best round's p50 and p99 of each, the median ratio, and the load average.
// Target: token p99 under 2 ms.
//
//   build/bench/auth_socket_bench

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_process_state.hpp"
#include "ipc/ipc_client.hpp"
#include "peers/fake_cloud_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "anon-key-for-the-bench";

// Short, under /tmp: a socket path must fit 108 bytes. Removed when the bench ends.
struct BenchDir {
  BenchDir() : path(fs::path("/tmp") / ("cauth-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The cloud, a sign-in on disk and the service started on it; ready once the service answers
// a token.
class SignedInService {
 public:
  SignedInService() : cloud_({"--auth", "127.0.0.1", "--apikey", kApiKey, "--token-life", "3600"}) {
    if (!cloud_.ready()) return;
    const std::string refresh_token = cloud_.create_family("bench-user", "bench@example.test", 3600s);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.path.c_str(), 1);
    ::setenv("CORVANE_AUTH_ORIGIN", cloud_.origin("auth").c_str(), 1);
    ::setenv("CORVANE_AUTH_APIKEY", kApiKey, 1);
    ::setenv("SSL_CERT_FILE", cloud_.ca_file().c_str(), 1);
    corvane::auth::AuthProcessState sign_in{corvane::auth::no_auth_health_listener()};
    const corvane::auth::AuthCredentials sign_in_record{refresh_token, "bench-user", "bench@example.test"};
    if (!corvane::auth::write_auth_json_inner(sign_in, sign_in_record, true)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      ::execl(CORVANE_SERVICE_BINARY, CORVANE_SERVICE_BINARY, nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && !ready_) {
      auto reply = corvane::ipc::exchange_line(socket(), "ensure_fresh_token", 2s);
      if (reply) {
        const auto body = nlohmann::json::parse(reply.value(), nullptr, false);
        ready_ = body.is_object() && body.value("access_token", "").size() > 0;
      }
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }
  ~SignedInService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  fs::path socket() const { return dir_.path / "corvane.sock"; }

 private:
  BenchDir dir_;
  corvane::FakeCloudProcess cloud_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

double load_average() {
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

// `samples` requests of `command`, a fresh connection each; false when one failed or, for the
// token, answered no token.
bool round_trips(const fs::path& socket, const std::string& command, int samples, std::vector<double>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(samples));
  bool ok = true;
  for (int i = 0; i < samples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = corvane::ipc::exchange_line(socket, command, 2s);
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    ok = ok && reply && reply.value().find("\"error\"") == std::string::npos;
  }
  return ok;
}

void BM_TokenAgainstPing(benchmark::State& state) {
  constexpr int kRounds = 7;
  constexpr int kSamplesPerRound = 300;
  constexpr int kWarmUp = 100;
  static SignedInService service;
  if (!service.ready()) {
    state.SkipWithError("the service did not answer a token");
    return;
  }
  const double load_before = load_average();
  std::vector<double> ping_p50, ping_p99, token_p50, token_p99, p50_ratio, p99_ratio;
  bool ok = true;
  for (auto _ : state) {
    std::vector<double> samples;
    ok = round_trips(service.socket(), "ping", kWarmUp, samples) && ok;
    ok = round_trips(service.socket(), "ensure_fresh_token", kWarmUp, samples) && ok;
    for (int round = 0; round < kRounds && ok; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool ping_turn = (turn == 0) == (round % 2 == 0);
        ok = round_trips(service.socket(), ping_turn ? "ping" : "ensure_fresh_token", kSamplesPerRound, samples) && ok;
        (ping_turn ? ping_p50 : token_p50).push_back(percentile(samples, 0.50));
        (ping_turn ? ping_p99 : token_p99).push_back(percentile(samples, 0.99));
      }
      p50_ratio.push_back(token_p50.back() / ping_p50.back());
      p99_ratio.push_back(token_p99.back() / ping_p99.back());
    }
  }
  if (!ok) {
    state.SkipWithError("a request failed");
    return;
  }
  state.counters["ping_p50_us"] = best(ping_p50);
  state.counters["ping_p99_us"] = best(ping_p99);
  state.counters["token_p50_us"] = best(token_p50);
  state.counters["token_p99_us"] = best(token_p99);
  state.counters["p50_ratio"] = median(p50_ratio);
  state.counters["p99_ratio"] = median(p99_ratio);
  state.counters["load1"] = std::max(load_before, load_average());
}

}  // namespace

BENCHMARK(BM_TokenAgainstPing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
