#pragma once
// Governed catalogue reads: the read gate, admission of at most four reads at once, a
// read-only connection per attempt (kept between reads, see read_connection_pool.hpp) with
// retries on lock contention, cancellation through a progress handler and an interrupt of the
// read's own connection, coalescing of identical album-wall and statistics reads with a time
// limit, and the read-side diagnostics.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/reads/read_flights.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::read_governance {

inline constexpr std::string_view kTarget = "local_library::read_governance";
inline constexpr std::uint64_t kMaxRunningReads = 4;
inline constexpr std::uint64_t kMaxQueuedReadsDuringScan = 8;
inline constexpr int kAttemptsDuringScan = 5;
inline constexpr int kAttemptsOtherwise = 40;
inline constexpr std::chrono::milliseconds kAttemptPause{25};
inline constexpr std::chrono::milliseconds kAdmissionWaitStep{50};
inline constexpr int kProgressHandlerPeriod = 64;
inline constexpr std::uint64_t kPoolBusyTimeoutMs = 250;
inline constexpr std::string_view kReadCancelled = "catalog read cancelled";

// A normal read may be refused at admission while a scan runs; a priority read always waits.
enum class ReadClass { Normal, Priority };

// The cancellation token of one read, shared between the read and whoever may abandon it.
// It also holds the read's own connection while an attempt runs, so that cancelling
// interrupts this read and no other.
class ReadCancellation {
 public:
  static std::shared_ptr<ReadCancellation> make() { return std::make_shared<ReadCancellation>(); }
  bool cancelled() const { return cancelled_.load(); }
  // Sets the flag (never cleared) and interrupts the statement running on the read's connection.
  void cancel();
  // The attempt's connection, registered while it runs; cleared before the connection closes.
  void attach(const sqlite::Database* db);
  void detach();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards active_: the connection is not closed while it is interrupted
  const sqlite::Database* active_ = nullptr;
};
using Token = std::shared_ptr<ReadCancellation>;

// The running and queued places of the governed reads of one engine handle, and how many of
// its reads were abandoned or cancelled.
class ReadAdmission {
 public:
  // (running, queued)
  std::pair<std::uint64_t, std::uint64_t> snapshot();
  std::uint64_t cancelled() const { return cancelled_.load(); }
  void note_cancelled() { cancelled_.fetch_add(1); }

 private:
  friend class AdmissionGuard;
  std::mutex mutex_;  // guards running_ and queued_; pairs with freed_
  std::uint64_t running_ = 0;
  std::uint64_t queued_ = 0;
  std::condition_variable freed_;
  std::atomic<std::uint64_t> cancelled_{0};
};

// The holder of one of the running places; dropping it gives the place back.
class AdmissionGuard {
 public:
  // A place among the running reads of `core`.
  static Result<AdmissionGuard> enter(local_core_adapter::LocalCoreHandle& core, ReadClass read_class,
                                      const ReadCancellation& token);
  AdmissionGuard(AdmissionGuard&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
  AdmissionGuard& operator=(AdmissionGuard&&) = delete;
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard();

 private:
  explicit AdmissionGuard(ReadAdmission& admission) : admission_(&admission) {}
  ReadAdmission* admission_;  // null once moved from
};

// {"code":"library_busy_scanning"|"library_busy","message":...,"scan_active":...}
std::string library_busy_catalog_error(local_core_adapter::LocalCoreHandle& core);
// The error text carries that refusal (a closed gate, a migration, a scan), possibly prefixed.
bool is_library_busy_refusal(std::string_view error);
// Reset priority latched: open. Otherwise the catalogue-initialisation gate of `core` must be open.
Status check_read_gate(local_core_adapter::LocalCoreHandle& core);

// The handle's kept read connections, checked against the catalogue now at its path.
Result<std::filesystem::path> ensure_read_pool(local_core_adapter::LocalCoreHandle& core);
void reset_read_pool(local_core_adapter::LocalCoreHandle& core);
Result<sqlite::Database> open_read_pool_connection(local_core_adapter::LocalCoreHandle& core,
                                                   const std::filesystem::path& db_path);
// The read gate and the peer-migration check that every connection of a read passes.
Status refuse_pool_connection(local_core_adapter::LocalCoreHandle& core, const std::filesystem::path& db_path);

// One read step run on an attempt's connection; run again when an attempt hits lock contention.
using ReadStep = std::function<Status(sqlite::Database&)>;
// The attempt loop without admission (the caller has admitted the read).
Status pool_catalog_read_step(local_core_adapter::LocalCoreHandle& core, ReadCancellation& token, const ReadStep& step);
Status governed_catalog_read_sync_step(local_core_adapter::LocalCoreHandle& core, ReadClass read_class,
                                       ReadCancellation& token, const ReadStep& step);

template <typename T>
using ReadOperation = std::function<Result<T>(sqlite::Database&)>;

template <typename T>
Result<T> governed_catalog_read_sync(local_core_adapter::LocalCoreHandle& core, ReadClass read_class, const Token& token,
                                     const ReadOperation<T>& operation) {
  std::optional<T> value;
  Status ran = governed_catalog_read_sync_step(core, read_class, *token, [&](sqlite::Database& db) -> Status {
    auto got = operation(db);
    if (!got) return std::move(got).error();
    value.emplace(std::move(*got));
    return {};
  });
  if (!ran) return std::move(ran).error();
  return std::move(*value);
}

// ---- coalesced, time-limited reads (album wall, statistics) ----

struct FlightOutcome {
  bool success = false;
  std::string text;  // JSON text of the value, or the error text
};
class SingleFlightEntry;
// (is this caller a waiter?, the entry to lead or wait on)
std::pair<bool, std::shared_ptr<SingleFlightEntry>> try_claim_single_flight(ReadFlights& flights, const std::string& key);
void publish_single_flight(ReadFlights& flights, const std::string& key, const std::shared_ptr<SingleFlightEntry>& entry, FlightOutcome outcome);
// Frees the key of a flight no caller has joined, so that its value need not be turned into
// text; false (and nothing changed) when a waiter has joined and the outcome must be published.
bool end_flight_without_waiters(ReadFlights& flights, const std::string& key, const std::shared_ptr<SingleFlightEntry>& entry);
// Calls `on_outcome` once the entry is published (at once when it already is).
void wait_single_flight_entry(const std::shared_ptr<SingleFlightEntry>& entry,
                              std::function<void(const FlightOutcome&)> on_outcome);
// Keys claimed right now (for tests and diagnostics).
std::size_t single_flight_keys_in_flight(ReadFlights& flights);
// Callers that joined the flight of `key` as waiters (for tests and diagnostics).
std::size_t single_flight_waiters(ReadFlights& flights, const std::string& key);

using JsonOperation = std::function<Result<nlohmann::json>(sqlite::Database&)>;
using JsonCallback = std::function<void(Result<nlohmann::json>)>;
// Runs the read on the runtime's blocking pool under the label's coalescing key and time
// limit; `done` is called exactly once, from a blocking or worker thread. The read holds `core`
// until it ends.
void governed_catalog_read_async(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                 const std::shared_ptr<ReadFlights>& flights, runtime::Runtime& runtime, std::string label,
                                 std::string key,
                                 std::chrono::milliseconds time_limit, ReadClass read_class, JsonOperation operation,
                                 JsonCallback done);

// ---- diagnostics ----

// The reads of `core` abandoned or cancelled since it was built ("abandoned_cancelled"), and
// one more.
std::uint64_t cancelled_reads(local_core_adapter::LocalCoreHandle& core);
void note_cancelled_read(local_core_adapter::LocalCoreHandle& core);
// (running, queued)
std::pair<std::uint64_t, std::uint64_t> catalog_read_admission_snapshot(local_core_adapter::LocalCoreHandle& core);
void log_read_timeout(ReadFlights& flights, std::string_view label, std::uint64_t seconds);
void maybe_log_read_during_scan(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                                std::uint64_t duration_ms);
void log_catalog_read_pressure_gauge(local_core_adapter::LocalCoreHandle& core, std::string_view context);
std::optional<std::int64_t> cheap_album_count_for_diagnostics();
std::string_view get_albums_duration_bucket(std::uint64_t duration_ms);
void log_get_albums_duration_histogram(local_core_adapter::LocalCoreHandle& core, std::uint64_t duration_ms,
                                       std::uint64_t returned, std::int64_t total);

}  // namespace corvane::local_library::read_governance
