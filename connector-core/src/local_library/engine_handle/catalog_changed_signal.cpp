#include "local_library/engine_handle/catalog_changed_signal.hpp"

#include <atomic>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "corvane-local/io.hpp"
#include "local_library/engine_handle/frontend_emit_coalesce.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter::catalog_changed_signal {
namespace {

nlohmann::json reason_payload(std::string_view reason) {
  nlohmann::json payload = nlohmann::json::object();
  payload["reason"] = std::string(reason);
  return payload;
}

void schedule_catalog_change_debounce_emit(LocalCoreHandle& core) {
  // One of the handle's own tasks, so the handle outlives it.
  auto started = core.tasks.spawn("catalog-debounce", [&core](std::stop_token stop) {
    // The owner's stop ends the wait and the change goes unannounced: the program is going.
    if (local_library::sleep_unless_stopped(stop, std::chrono::milliseconds(core.catalog_change.debounce_delay_ms.load()))) {
      run_debounce_emit(core);
    }
  });
  // No task (no thread, or the owner is stopping): emit what is pending now rather than leave
  // it behind a set flag.
  if (!started) run_debounce_emit(core);
}

}  // namespace

bool catalog_write_pressure_high(LocalCoreHandle& core) {
  if (const int forced = core.catalog_change.pressure_override.load(); forced >= 0) return forced == 1;
  const auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session);
  return holder && holder->second > std::chrono::nanoseconds(kWriterPressureHold);
}

void emit_catalog_changed_now(LocalCoreHandle& core, std::string_view reason) {
  emit_local_core_event(core, kEventName, reason_payload(reason));
}

void emit_catalog_changed_coalesced(LocalCoreHandle& core, std::string_view reason, bool terminal) {
  auto emits = frontend_emit_coalesce::take_live_emits(core.emit_coalescer,
                                                       frontend_emit_coalesce::FrontendStream::IncrementalMaterialize,
                                                       reason_payload(reason), terminal);
  frontend_emit_coalesce::emit_coalesced(emits, event_handle(core));
}

void signal_catalog_changed(LocalCoreHandle& core, std::string_view reason) {
  if (reason == "scan_complete") {
    emit_catalog_changed_coalesced(core, reason, true);
    return;
  }
  if (reason == "incremental_materialize") {
    emit_catalog_changed_coalesced(core, reason, false);
    return;
  }
  if (!catalog_write_pressure_high(core)) {
    emit_catalog_changed_now(core, reason);
    return;
  }
  {
    auto guard = core.catalog_change.pending.lock();
    if (!guard.was_poisoned()) *guard = std::string(reason);
  }
  bool expected = false;
  if (!core.catalog_change.debounce_scheduled.compare_exchange_strong(expected, true)) return;
  schedule_catalog_change_debounce_emit(core);
}

void signal_catalog_changed_payload(LocalCoreHandle& core, nlohmann::json payload) {
  const auto reason = payload.is_object() ? payload.find("reason") : payload.end();
  const bool has_text_reason = payload.is_object() && reason != payload.end() && reason->is_string();
  if (has_text_reason) {
    const auto& text = reason->get_ref<const std::string&>();
    if (text == "post_scan_album_dedupe" || text == "startup_windows_album_folder_rekey") {
      emit_local_core_event(core, kEventName, payload);
      return;
    }
    signal_catalog_changed(core, text);
    return;
  }
  signal_catalog_changed(core, "catalog_changed");
}

void run_debounce_emit(LocalCoreHandle& core) {
  std::optional<std::string> reason;
  {
    auto guard = core.catalog_change.pending.lock();
    if (!guard.was_poisoned()) reason = std::exchange(*guard, std::nullopt);
    // Cleared while the slot is held: a change deferred from here on finds the flag clear and
    // schedules its own task, so none is left in the slot without one.
    core.catalog_change.debounce_scheduled.store(false);
  }
  if (!reason) return;
  emit_catalog_changed_now(core, *reason);
  CORVANE_LOG_DEBUG(kTarget, "[local-core] catalog-changed debounced emit reason={}", *reason);
}

void set_debounce_delay_for_tests(LocalCoreHandle& core, std::chrono::milliseconds delay) {
  core.catalog_change.debounce_delay_ms.store(delay.count());
}

void set_pressure_override_for_tests(LocalCoreHandle& core, std::optional<bool> pressure) {
  core.catalog_change.pressure_override.store(pressure ? (*pressure ? 1 : 0) : -1);
}

}  // namespace corvane::local_core_adapter::catalog_changed_signal
