#pragma once
// The application's side of a catalogue reset: one wipe marker per request (a second request of
// the same scope joins the one in flight, another scope is refused), an answer at once, and a
// completion thread that restarts whichever process consumes the marker, waits for an empty
// catalogue and reports the outcome to the web view.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::catalog_reset {

struct CatalogResetStarted {
  std::string status = "restarting_library";
  std::string request_id;
  std::string scope;
  std::string message = "Library is restarting to complete reset";
};
// Keys in the order "status", "requestId", "scope", "message".
nlohmann::ordered_json to_json(const CatalogResetStarted& started);

struct WipeLibraryResult {
  std::int64_t albums_deleted = 0, tracks_deleted = 0, files_deleted = 0, artists_deleted = 0, artwork_deleted = 0;
  std::int64_t catalog_version = 1;
};
nlohmann::ordered_json to_json(const WipeLibraryResult& result);

// The reset in flight, if any, and the completion threads started and ended. One per library
// owner; a completion thread holds it, so it outlives whoever asked for the reset.
struct CatalogResetState {
  struct InFlight {
    std::string request_id;
    CatalogResetStarted record;
    catalog_wipe_marker::WipeScope scope;
  };
  std::mutex mutex;  // guards in_flight
  std::optional<InFlight> in_flight;
  std::atomic<std::uint64_t> completions_started{0};
  std::atomic<std::uint64_t> completions_ended{0};
};

struct MarkerResetBegin {
  bool started = false;  // false: joined the reset in flight
  CatalogResetStarted record;
};
Result<MarkerResetBegin> begin_marker_reset_coalesce(CatalogResetState& resets,
                                                     const catalog_wipe_marker::WipeScope& scope);
void finish_marker_reset_coalesce(CatalogResetState& resets);

// Sends a web-view event (name, JSON text); failures are the emitter's own business.
using EmitEvent = std::function<void(std::string_view event, const std::string& payload)>;

// Writes the marker (or joins the reset in flight) and answers at once; a new reset goes on in
// a completion thread that reports "catalog-reset-progress" and "catalog-reset-complete" and
// holds `core`, the engine it restarts.
Result<CatalogResetStarted> request_marker_catalog_reset(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                                         std::shared_ptr<CatalogResetState> resets, EmitEvent emit,
                                                         const catalog_wipe_marker::WipeScope& scope);

// Blocking: restarts the marker's consumer and waits (at most `ready_limit` after the restart,
// and no longer once `stop` is asked) until the catalogue is empty.
inline constexpr std::chrono::seconds kReadyLimit{27};
Result<WipeLibraryResult> run_marker_reset_completion_body(
    const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, const catalog_wipe_marker::WipeScope& scope,
    std::chrono::seconds ready_limit = kReadyLimit, const std::stop_token& stop = {});
// The restart takes one of three ways: a service that a test harness runs in its own data
// directory is killed and started again from the build's own service program; a running
// service is stopped and started again; otherwise this process's engine starts again.
Status restart_engine_after_marker(local_core_adapter::LocalCoreHandle& core);

// A test harness marks its throw-away data directory with this file.
inline constexpr std::string_view kTestHarnessMarker = "corvane-test-harness";
// CORVANE_SUPPORT_DIR names a data directory under a temporary root that holds the harness's
// marker (a regular file).
bool test_harness_support_dir_active();
// The service program a harness restart runs: the one built beside this build's tests; nothing
// in a build without tests.
std::optional<std::filesystem::path> test_harness_service_executable();

// The three marker resets of the web view: reset priority raised, the background writers
// drained, the running scan cancelled (and waited for, within a bound), then the marker reset
// requested; the priority is lowered again whatever the outcome.
Result<CatalogResetStarted> reset_catalog_through_marker(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                                         std::shared_ptr<CatalogResetState> resets, EmitEvent emit,
                                                         std::string_view command,
                                                         const catalog_wipe_marker::WipeScope& scope);

}  // namespace corvane::local_library::catalog_reset
