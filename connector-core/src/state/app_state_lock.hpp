#pragma once
// The lock around the application state. Unlike a plain mutex it records who holds it
// (thread, call site, stack, time taken) in a slot of its own, so that a caller that gives
// up waiting can name the holder in its error text and dump both stacks as evidence.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "common/backtrace.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "state/app_state.hpp"

namespace corvane::registry {
class RendererRegistry;
}

namespace corvane::playback {
class PlaybackAreas;
}

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::app_state_lock {

// Timed, so that a caller can give up waiting for a holder after a limit.
using StateMutex = PoisonMutex<state::AppStateInner, std::timed_mutex>;

// The record of the current holder of the state lock; at most one exists at a time.
struct LockHolderSnapshot {
  // Name of the holding thread, or "unnamed".
  std::string thread_name;
  // "<source file as the build records it>:<line>" of the code that took the lock.
  std::string site;
  // The holder's stack, captured at acquisition; rendered to text only when somebody
  // reads it, because symbolising on every acquisition would make the lock far too slow.
  backtrace::Frames backtrace_frames;
  std::chrono::steady_clock::time_point acquired_at;
  // Debug form of the holder's thread identifier, "ThreadId(N)".
  std::string thread_id;

  // One numbered frame per line, with symbol and, where known, file and line.
  std::string backtrace() const;
};

// The holder record of one state lock. Its mutex is only ever taken while the state mutex is
// already held, or alone, never while waiting for the state mutex, so the two cannot deadlock.
using HolderSlot = PoisonMutex<std::optional<LockHolderSnapshot>>;

// Access to the application state while the state lock is held. Dropping it clears the
// holder record and then unlocks; when it is dropped while an exception unwinds the
// holder's stack, the state lock becomes poisoned.
class AppStateGuard {
 public:
  AppStateGuard(AppStateGuard&& other) noexcept;
  AppStateGuard& operator=(AppStateGuard&&) = delete;
  AppStateGuard(const AppStateGuard&) = delete;
  AppStateGuard& operator=(const AppStateGuard&) = delete;
  ~AppStateGuard();

  state::AppStateInner& operator*() { return **inner_; }
  const state::AppStateInner& operator*() const { return **inner_; }
  state::AppStateInner* operator->() { return &**inner_; }
  const state::AppStateInner* operator->() const { return &**inner_; }

 private:
  friend class AppStateLock;
  AppStateGuard(StateMutex::Guard inner, HolderSlot& holder);

  std::optional<StateMutex::Guard> inner_;
  HolderSlot* holder_;
};

// What AppStateLock::lock hands out: the guard, or the poison error when an earlier holder
// failed inside. The poison error still carries the guard, so a caller may take the data
// over; each call site decides what poison means for it.
class LockResult {
 public:
  bool ok() const { return !poisoned_; }
  explicit operator bool() const { return ok(); }
  bool is_poisoned() const { return poisoned_; }

  // The guard of a lock that was not poisoned.
  AppStateGuard& value() { return guard_; }
  AppStateGuard& operator*() { return guard_; }
  AppStateGuard* operator->() { return &guard_; }

  // Display text "poisoned lock: another task failed inside".
  Error error() const { return poisoned_lock_error(); }

  // The guard whether or not the lock was poisoned.
  AppStateGuard into_guard() && { return std::move(guard_); }

 private:
  friend class AppStateLock;
  LockResult(AppStateGuard guard, bool poisoned) : guard_(std::move(guard)), poisoned_(poisoned) {}

  AppStateGuard guard_;
  bool poisoned_;
};

// A blocking mutex around the one AppStateInner of the process, with a poison flag. It is
// not aware of the async runtime: a task that calls lock() blocks its worker thread. It also
// carries the program's renderer registry and play road (each built with the parts it reports
// to) and its transport side (the parts the transport commands and monitors tell and ask,
// and their records), given once at construction.
class AppStateLock {
 public:
  // Neither the registry, the play road nor the transport side may be null. `device_dir` is the per-device settings folder this state's
  // files are read from and saved to (the program's: data_directory(); a test's: its own).
  AppStateLock(state::AppStateInner inner, std::shared_ptr<registry::RendererRegistry> renderer_registry,
               std::shared_ptr<playback::PlaybackAreas> playback,
               std::shared_ptr<transport::TransportAreas> transport,
               std::filesystem::path device_dir = state::data_directory());
  AppStateLock(const AppStateLock&) = delete;
  AppStateLock& operator=(const AppStateLock&) = delete;

  // Blocks until the state is free. A poisoned lock is answered with the poison error
  // (still carrying the guard) and records no holder.
  LockResult lock(std::source_location caller = std::source_location::current());

  // Never blocks: nothing when another holder has the state. Poison is ignored and the
  // data taken over; the caller is recorded as holder either way.
  std::optional<AppStateGuard> try_lock(
      std::source_location caller = std::source_location::current());

  // Waits at most `limit`: nothing when another holder still has the state then. Poison is
  // reported as by lock().
  std::optional<LockResult> lock_for(std::chrono::steady_clock::duration limit,
                                     std::source_location caller = std::source_location::current());

  bool is_poisoned() const { return mutex_.is_poisoned(); }

  // "thread=ThreadId(N) name=<name> site=<file>:<line> held_for_ms=<ms>", or "unknown" when
  // nobody holds the state through a guard (or the slot is unusable).
  std::string holder_summary() const;

  // Writes the waiting thread's identity and stack and the holder's (or "HOLDER unknown")
  // as relay evidence lines. Results of the writes are ignored.
  void dump_holder_to_relay_evidence(std::string_view reason) const;

  // The same evidence lines, in the same order, handed to the given writer one at a time.
  using EvidenceLineWriter = std::function<void(std::string_view line)>;
  void dump_holder(std::string_view reason, const EvidenceLineWriter& write_line) const;

  // Need no lock: the registry, the play road and the transport side are fixed for the life of the state.
  const registry::RendererRegistry& renderer_registry() const { return *renderer_registry_; }
  playback::PlaybackAreas& playback() const { return *playback_; }
  transport::TransportAreas& transport() const { return *transport_; }
  // Needs no lock: fixed for the life of the state.
  const std::filesystem::path& device_dir() const { return device_dir_; }
  // What a higher folder keeps in memory for the life of this state (its registries and
  // records), one of each type, made empty on first use and destroyed with the state. Needs no
  // lock: a part guards itself.
  template <class Part>
  Part& part() const {
    std::lock_guard lock(parts_mutex_);
    auto& slot = parts_[std::type_index(typeid(Part))];
    if (!slot) slot = std::make_shared<Part>();
    return *static_cast<Part*>(slot.get());
  }

 private:
  // Fills the holder slot for the calling thread, which must already hold the state mutex.
  void record_holder(std::source_location caller);

  StateMutex mutex_;
  mutable HolderSlot holder_;
  const std::shared_ptr<registry::RendererRegistry> renderer_registry_;
  // Before the play road, which may hold parts built on it: the transport side goes last.
  const std::shared_ptr<transport::TransportAreas> transport_;
  const std::shared_ptr<playback::PlaybackAreas> playback_;
  const std::filesystem::path device_dir_;
  mutable std::mutex parts_mutex_;
  mutable std::map<std::type_index, std::shared_ptr<void>> parts_;  // guarded by parts_mutex_
};

// A copy of the renderer's record, taken under the state lock, by exact id. Errors: "poisoned
// lock: another task failed inside", "Renderer {id} not found".
Result<renderer::Renderer> copy_renderer(AppStateLock& state, std::string_view renderer_id);

}  // namespace corvane::app_state_lock
