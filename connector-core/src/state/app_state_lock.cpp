#include "state/app_state_lock.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/thread_name.hpp"
#include "ipc/relay_evidence.hpp"

namespace corvane::app_state_lock {
namespace {

std::uint64_t held_for_ms(std::chrono::steady_clock::time_point acquired_at) {
  const auto held = std::chrono::steady_clock::now() - acquired_at;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
}

std::string format_site(const std::source_location& caller) {
  return std::string(caller.file_name()) + ":" + std::to_string(caller.line());
}

void clear_holder(HolderSlot& holder) {
  auto slot = holder.lock();
  if (!slot.was_poisoned()) slot->reset();
}

}  // namespace

std::string LockHolderSnapshot::backtrace() const { return backtrace::render(backtrace_frames); }

AppStateGuard::AppStateGuard(StateMutex::Guard inner, HolderSlot& holder)
    : inner_(std::move(inner)), holder_(&holder) {}

AppStateGuard::AppStateGuard(AppStateGuard&& other) noexcept
    : inner_(std::move(other.inner_)), holder_(other.holder_) {
  other.inner_.reset();
}

AppStateGuard::~AppStateGuard() {
  if (!inner_) return;
  clear_holder(*holder_);
  // Releasing while an exception unwinds this thread poisons the state mutex.
  inner_.reset();
}

AppStateLock::AppStateLock(state::AppStateInner inner,
                           std::shared_ptr<registry::RendererRegistry> renderer_registry,
                           std::shared_ptr<playback::PlaybackAreas> playback,
                           std::shared_ptr<transport::TransportAreas> transport,
                           std::filesystem::path device_dir)
    : mutex_(std::move(inner)),
      renderer_registry_(std::move(renderer_registry)),
      transport_(std::move(transport)),
      playback_(std::move(playback)),
      device_dir_(std::move(device_dir)) {}

LockResult AppStateLock::lock(std::source_location caller) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) return LockResult(AppStateGuard(std::move(guard), holder_), true);
  record_holder(caller);
  return LockResult(AppStateGuard(std::move(guard), holder_), false);
}

std::optional<LockResult> AppStateLock::lock_for(std::chrono::steady_clock::duration limit,
                                                  std::source_location caller) {
  auto guard = mutex_.try_lock_for(limit);
  if (!guard) return std::nullopt;
  if (guard->was_poisoned()) return LockResult(AppStateGuard(std::move(*guard), holder_), true);
  record_holder(caller);
  return LockResult(AppStateGuard(std::move(*guard), holder_), false);
}

std::optional<AppStateGuard> AppStateLock::try_lock(std::source_location caller) {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  record_holder(caller);
  return AppStateGuard(std::move(*guard), holder_);
}

void AppStateLock::record_holder(std::source_location caller) {
  LockHolderSnapshot snapshot;
  snapshot.backtrace_frames = backtrace::capture_frames(1);
  snapshot.thread_id = thread_name::current_id_text();
  snapshot.thread_name = thread_name::current();
  snapshot.site = format_site(caller);
  snapshot.acquired_at = std::chrono::steady_clock::now();

  auto slot = holder_.lock();
  if (slot.was_poisoned()) return;
  *slot = std::move(snapshot);
}

std::string AppStateLock::holder_summary() const {
  auto slot = holder_.lock();
  if (slot.was_poisoned() || !slot->has_value()) return "unknown";
  const LockHolderSnapshot& holder = **slot;
  return "thread=" + holder.thread_id + " name=" + holder.thread_name + " site=" + holder.site +
         " held_for_ms=" + std::to_string(held_for_ms(holder.acquired_at));
}

void AppStateLock::dump_holder(std::string_view reason, const EvidenceLineWriter& write_line) const {
  const std::string waiter_id = thread_name::current_id_text();
  const std::string waiter_name = thread_name::current();
  const backtrace::Frames waiter_frames = backtrace::capture_frames(1);

  std::optional<LockHolderSnapshot> holder;
  std::string holder_site_and_time;
  {
    auto slot = holder_.lock();
    if (!slot.was_poisoned() && slot->has_value()) {
      holder = **slot;
      holder_site_and_time =
          holder->site + " held_for_ms=" + std::to_string(held_for_ms(holder->acquired_at));
    }
  }

  // Stacks are symbolised only now, outside the slot's mutex.
  write_line("[AppState-lock] TIMEOUT reason=" + std::string(reason) +
             " waiter_thread=" + waiter_id + " waiter_name=" + waiter_name);
  write_line("[AppState-lock] waiter_backtrace:\n" + backtrace::render(waiter_frames));
  if (!holder) {
    write_line("[AppState-lock] HOLDER unknown \u2014 no tracked guard active at timeout");
    return;
  }
  write_line("[AppState-lock] HOLDER thread=" + holder->thread_id + " name=" +
             holder->thread_name + " site=" + holder_site_and_time);
  write_line("[AppState-lock] holder_backtrace:\n" + holder->backtrace());
}

void AppStateLock::dump_holder_to_relay_evidence(std::string_view reason) const {
  dump_holder(reason, [](std::string_view line) { relay_evidence::write_line(line); });
}

Result<renderer::Renderer> copy_renderer(AppStateLock& state, std::string_view renderer_id) {
  auto locked = state.lock();
  if (!locked) return locked.error();
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
  return found->second;
}

}  // namespace corvane::app_state_lock
