// One full refresh of the sign-in (in-process slot, "auth.refresh.lock", the grant, rotation,
// persistence and read-back of "auth.json"), 200 times against the fake cloud's rotating
// token endpoint, with the 50th and 95th percentiles of one refresh. bench/auth/run.sh starts
// the cloud, writes the first sign-in and sets CORVANE_SUPPORT_DIR, CORVANE_AUTH_ORIGIN,
// CORVANE_AUTH_APIKEY and SSL_CERT_FILE; it also runs the reference, a bare curl POST of the
// same grant, beside it.
//
// The service's socket token (`ensure_fresh_token` answered from memory, beside the socket
// bench's `ping`) belongs here too once the service answers it.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/auth_process_state.hpp"
#include "auth/refresh_rotate_and_persist.hpp"

namespace {

double percentile_ms(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

void full_refresh(benchmark::State& state) {
  if (std::getenv("CORVANE_AUTH_ORIGIN") == nullptr) return state.SkipWithError("run through bench/auth/run.sh");
  corvane::auth::AuthProcessState sign_in{corvane::auth::no_auth_health_listener()};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = corvane::auth::refresh_rotate_and_persist(sign_in, "fleet_diagnostics", {});
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    if (!outcome) return state.SkipWithError(outcome.error().message.c_str());
    // A refresh answered from the last outcome did no grant: it would not measure one.
    if (!outcome->rotated) return state.SkipWithError("the refresh did not rotate the token");
    samples.push_back(took.count());
  }
  state.counters["p50_ms"] = percentile_ms(samples, 0.50);
  state.counters["p95_ms"] = percentile_ms(samples, 0.95);
}
BENCHMARK(full_refresh)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
