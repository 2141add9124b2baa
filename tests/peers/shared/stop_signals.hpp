#pragma once
// How a fake peer process waits to be stopped: SIGINT and SIGTERM are blocked before any thread
// starts, so only the wait in main receives them.

#include <pthread.h>
#include <signal.h>

namespace corvane::peers {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards.
inline sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

inline void wait_for_stop_signal(const sigset_t& signals) {
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace corvane::peers
