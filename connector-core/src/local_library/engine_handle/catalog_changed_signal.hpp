#pragma once
// Announces that the library catalogue changed, as the web-view event
// "local-core:catalog-changed": at once, through the front-end emit coalescer (scan completion
// and incremental materialisation), or, while the catalogue writer is under pressure, once
// after a 5-second debounce carrying the latest reason.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/poison_mutex.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}
namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_core_adapter::catalog_changed_signal {

inline constexpr std::string_view kEventName = "local-core:catalog-changed";
inline constexpr std::chrono::seconds kDebounceDelay{5};
inline constexpr std::chrono::seconds kWriterPressureHold{2};

// The change held back while the writer is under pressure, and whether its debounce task is
// scheduled; the engine handle holds it.
struct DeferredCatalogChange {
  PoisonMutex<std::optional<std::string>> pending;
  std::atomic<bool> debounce_scheduled{false};
  // The debounce's delay, and a forced write-pressure reading (-1: none; 0: low; 1: high);
  // tests change them.
  std::atomic<std::int64_t> debounce_delay_ms{std::chrono::milliseconds(kDebounceDelay).count()};
  std::atomic<int> pressure_override{-1};
};

// The change is held back in `core` (its deferred change, its coalescer) and its debounce runs
// on the handle's own tasks.
void signal_catalog_changed(LocalCoreHandle& core, std::string_view reason);
void signal_catalog_changed_payload(LocalCoreHandle& core, nlohmann::json payload);
void emit_catalog_changed_now(LocalCoreHandle& core, std::string_view reason);
void emit_catalog_changed_coalesced(LocalCoreHandle& core, std::string_view reason, bool terminal);

// Whether the catalogue writer is under pressure: the write mutex, as the scan session of `core`
// records its holder, held for more than 2 s.
bool catalog_write_pressure_high(LocalCoreHandle& core);

// The debounce task's body: takes the pending reason of `core`, clears the scheduled flag, emits.
void run_debounce_emit(LocalCoreHandle& core);

// For tests: the delay of the debounce task and the pressure test of `core`.
void set_debounce_delay_for_tests(LocalCoreHandle& core, std::chrono::milliseconds delay);
void set_pressure_override_for_tests(LocalCoreHandle& core, std::optional<bool> pressure);

}  // namespace corvane::local_core_adapter::catalog_changed_signal
