// auth-racer: the sign-in's refresh code in a process of its own, so that tests can race
// several processes on one data directory (CORVANE_SUPPORT_DIR) against one auth service
// (CORVANE_AUTH_ORIGIN, CORVANE_AUTH_APIKEY, trusted through SSL_CERT_FILE).
//
//   auth-racer refresh N             waits for a line "go" on its standard input (so that
//                                    racers can start together), then N refreshes one after
//                                    another, each through the single
//                                    refresh entry (slot, "auth.refresh.lock", grant, rotation,
//                                    persistence); one line each: "REFRESH ok fp=FP rotated=0|1"
//                                    or "REFRESH error TEXT"
//   auth-racer hold-lock             takes "auth.refresh.lock", prints "LOCKED", then stalls
//                                    until it is killed
//   auth-racer save-tokens N PREFIX  saves N access-token copies "PREFIX-000001", ... one
//                                    after another
//
// Prints "READY pid=P" first and "DONE failures=F" when it has finished.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/refresh_rotate_and_persist.hpp"
#include "auth/token_fp.hpp"
#include "state/auth_token.hpp"

namespace {

using namespace corvane;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int run_refreshes(int count) {
  auth::AuthProcessState sign_in{auth::no_auth_health_listener()};
  std::array<char, 16> line{};
  if (std::fgets(line.data(), line.size(), stdin) == nullptr) return count;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    // The caller's own view only serves when "auth.json" cannot be read.
    const auto outcome = auth::refresh_rotate_and_persist(sign_in, "auth_racer", auth::AuthCredentials{});
    if (outcome) {
      say(fmt::format("REFRESH ok fp={} rotated={}", auth::token_fp(outcome->refresh_token), outcome->rotated ? 1 : 0));
    } else {
      ++failures;
      say("REFRESH error " + outcome.error().message);
    }
  }
  return failures;
}

[[noreturn]] void hold_lock() {
  auto taken = auth::acquire_refresh_file_lock_blocking();
  if (!taken) {
    say("LOCK error " + taken.error().message);
    std::_Exit(1);
  }
  say("LOCKED");
  for (;;) ::pause();
}

int save_tokens(int count, const std::string& prefix) {
  for (int i = 1; i <= count; ++i) tunnel::save_auth_token(fmt::format("{}-{:06}", prefix, i));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  say(fmt::format("READY pid={}", ::getpid()));
  int failures = 0;
  if (mode == "refresh" && count > 0) failures = run_refreshes(count);
  else if (mode == "hold-lock") hold_lock();
  else if (mode == "save-tokens" && count > 0 && argc > 3) failures = save_tokens(count, argv[3]);
  else {
    std::fputs("usage: auth-racer refresh N | hold-lock | save-tokens N PREFIX\n", stderr);
    return 2;
  }
  say(fmt::format("DONE failures={}", failures));
  return failures == 0 ? 0 : 1;
}
