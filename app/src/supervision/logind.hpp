#pragma once
// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): the idle
// inhibitor behind the power assertion and the sleep signal behind the wake observer. Each
// user opens its own connection, so that a bus that goes away never ends the process.

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "supervision/power.hpp"

namespace corvane::logind {

// An "idle" inhibitor in "block" mode: the system does not idle into sleep while the one
// descriptor logind handed out stays open; the display may still sleep, suspend stays allowed.
class IdleInhibitor final : public power::AssertionPlatform {
 public:
  IdleInhibitor() = default;
  ~IdleInhibitor() override;
  IdleInhibitor(const IdleInhibitor&) = delete;
  IdleInhibitor& operator=(const IdleInhibitor&) = delete;

  Status acquire() override;
  void release() override;

 private:
  int descriptor_ = -1;
};

// logind's PrepareForSleep, delivered in the main context that was the calling thread's
// default when it subscribed. Unsubscribes when destroyed.
class SleepSignalWatch {
 public:
  using Handler = std::function<void(bool going_to_sleep)>;
  static Result<std::unique_ptr<SleepSignalWatch>> subscribe(Handler handler);
  ~SleepSignalWatch();
  SleepSignalWatch(const SleepSignalWatch&) = delete;
  SleepSignalWatch& operator=(const SleepSignalWatch&) = delete;

 private:
  struct Subscription;
  explicit SleepSignalWatch(std::unique_ptr<Subscription> subscription);
  std::unique_ptr<Subscription> subscription_;
};

}  // namespace corvane::logind
