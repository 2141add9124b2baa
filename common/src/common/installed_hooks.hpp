#pragma once
// One process-wide set of hooks that a later subsystem installs into an earlier one: callers
// take a snapshot (never empty: a default-made set until something is installed) and call
// through it without holding any lock, so an install during a call changes only later calls.

#include <memory>
#include <mutex>

namespace corvane {

template <typename Hooks>
class InstalledHooks {
 public:
  void install(Hooks hooks) {
    auto replacement = std::make_shared<const Hooks>(std::move(hooks));
    std::lock_guard lock(mutex_);
    installed_ = std::move(replacement);
  }

  std::shared_ptr<const Hooks> current() const {
    std::lock_guard lock(mutex_);
    return installed_;
  }

 private:
  mutable std::mutex mutex_;  // guards installed_
  std::shared_ptr<const Hooks> installed_ = std::make_shared<const Hooks>();
};

}  // namespace corvane
