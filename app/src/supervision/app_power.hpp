#pragma once
// The app's power holder: the logind inhibitor, the assertion over it and the once-a-second
// evaluator, held in the app's managed state. Whichever thread took the inhibitor, any other
// can end it through the same holder.

#include <memory>
#include <mutex>

#include "common/background_tasks.hpp"
#include "platform/shell.hpp"
#include "supervision/logind.hpp"
#include "supervision/power.hpp"

namespace corvane::power {

class AppPower {
 public:
  // On the logind inhibitor, the real clock and the exclusive engine of `app`'s state, with the
  // timings of `power_timings()`. The holder keeps `app` weakly: the app holds the holder.
  explicit AppPower(platform::shell::WeakAppHandle app);
  AppPower(const AppPower&) = delete;
  AppPower& operator=(const AppPower&) = delete;

  PowerAssertion& assertion() { return assertion_; }

  // Platform changes run on `app`'s main thread from now on, and the evaluator starts. Only
  // the first call counts. The holder keeps `app` weakly: the app holds the holder.
  void start(const platform::shell::AppHandle& app);

  // At the app's exit, on its main thread: joins the evaluator, then clears every input and
  // ends the inhibitor, so that no evaluation takes it again afterwards.
  void release_on_app_exit();

 private:
  logind::IdleInhibitor inhibitor_;
  PowerAssertion assertion_;
  std::once_flag started_;
  // Last: its evaluator is stopped and joined before the assertion it evaluates goes.
  runtime::BackgroundTasks evaluator_;
};

// The app's holder, made on first use.
std::shared_ptr<AppPower> app_power(const platform::shell::AppHandle& app);

}  // namespace corvane::power
