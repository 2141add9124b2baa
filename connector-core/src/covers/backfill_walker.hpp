#pragma once
// The thread of the program's thumbnail backfill walk: at most one walk at a time. The engine
// handle keeps one; when it goes, a walk still running is asked to stop (between albums and in
// its pauses) and joined.

#include <atomic>
#include <functional>
#include <stop_token>

#include "common/background_tasks.hpp"
#include "common/result.hpp"

namespace corvane::thumb_cache {

class BackfillWalker {
 public:
  // True for the one caller that may start a walk now; it releases the claim when the walk ends
  // or does not start.
  bool try_claim() { return !in_flight_.exchange(true); }
  void release() { in_flight_.store(false); }
  bool in_flight() const { return in_flight_.load(); }
  // Runs the claimed walk on the "thumb-backfill" thread.
  Status start(std::function<void(std::stop_token)> walk) { return tasks_.spawn("thumb-backfill", std::move(walk)); }

 private:
  std::atomic<bool> in_flight_{false};
  // Last: the walk, which releases the claim, is joined before the claim goes.
  runtime::BackgroundTasks tasks_;
};

}  // namespace corvane::thumb_cache
