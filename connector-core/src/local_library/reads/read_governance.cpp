#include "local_library/reads/read_governance.hpp"

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/io.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_connection_pool.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::read_governance {
namespace {

bool reset_priority_latched(const local_core_adapter::LocalCoreHandle& core) {
  return local::io::catalog_reset_priority(*core.scan_session);
}

// Registers the attempt's connection with its token for as long as the attempt runs.
class ActiveCheckout {
 public:
  ActiveCheckout(ReadCancellation& token, sqlite::Database& db) : token_(token) { token_.attach(&db); }
  ~ActiveCheckout() { token_.detach(); }
  ActiveCheckout(const ActiveCheckout&) = delete;
  ActiveCheckout& operator=(const ActiveCheckout&) = delete;

 private:
  ReadCancellation& token_;
};

Status cancelled_read(local_core_adapter::LocalCoreHandle& core) {
  note_cancelled_read(core);
  return Error(std::string(kReadCancelled));
}

}  // namespace

std::uint64_t cancelled_reads(local_core_adapter::LocalCoreHandle& core) { return core.read_admission.cancelled(); }

void note_cancelled_read(local_core_adapter::LocalCoreHandle& core) { core.read_admission.note_cancelled(); }

void ReadCancellation::cancel() {
  cancelled_.store(true);
  std::lock_guard lock(mutex_);
  if (active_ != nullptr) active_->interrupt();
}

void ReadCancellation::attach(const sqlite::Database* db) {
  std::lock_guard lock(mutex_);
  active_ = db;
}

void ReadCancellation::detach() {
  std::lock_guard lock(mutex_);
  active_ = nullptr;
}

std::string library_busy_catalog_error(local_core_adapter::LocalCoreHandle& core) {
  const bool scanning = scan_session::library_scan_session_active(core);
  nlohmann::ordered_json busy;
  busy["code"] = scanning ? "library_busy_scanning" : "library_busy";
  busy["message"] = "Library catalog is busy — try again shortly";
  busy["scan_active"] = scanning;
  return busy.dump();
}

bool is_library_busy_refusal(std::string_view error) {
  return error.find("\"code\":\"library_busy") != std::string_view::npos;
}

Status check_read_gate(local_core_adapter::LocalCoreHandle& core) {
  if (reset_priority_latched(core)) return {};
  if (boot_library_machinery::boot_gate_refuses(core)) return Error(library_busy_catalog_error(core));
  if (!catalog_init_gate::is_open(core)) return Error(library_busy_catalog_error(core));
  return {};
}

Result<AdmissionGuard> AdmissionGuard::enter(local_core_adapter::LocalCoreHandle& core, ReadClass read_class,
                                             const ReadCancellation& token) {
  ReadAdmission& admission = core.read_admission;
  std::unique_lock lock(admission.mutex_);
  if (admission.running_ >= kMaxRunningReads) {
    if (read_class == ReadClass::Normal && admission.queued_ >= kMaxQueuedReadsDuringScan &&
        scan_session::library_scan_session_active(core)) {
      lock.unlock();
      return Error(library_busy_catalog_error(core));
    }
    ++admission.queued_;
    while (admission.running_ >= kMaxRunningReads) {
      if (token.cancelled()) {
        if (admission.queued_ > 0) --admission.queued_;
        admission.note_cancelled();
        return Error(std::string(kReadCancelled));
      }
      admission.freed_.wait_for(lock, kAdmissionWaitStep);
    }
    if (admission.queued_ > 0) --admission.queued_;
  }
  ++admission.running_;
  return AdmissionGuard(admission);
}

AdmissionGuard::~AdmissionGuard() {
  if (admission_ == nullptr) return;
  {
    std::lock_guard lock(admission_->mutex_);
    if (admission_->running_ > 0) --admission_->running_;
  }
  admission_->freed_.notify_one();
}

std::pair<std::uint64_t, std::uint64_t> ReadAdmission::snapshot() {
  std::lock_guard lock(mutex_);
  return {running_, queued_};
}

std::pair<std::uint64_t, std::uint64_t> catalog_read_admission_snapshot(local_core_adapter::LocalCoreHandle& core) {
  return core.read_admission.snapshot();
}

Result<std::filesystem::path> ensure_read_pool(local_core_adapter::LocalCoreHandle& core) {
  return core.read_pool.verify(core, local_core_adapter::local_core_db_path());
}

void reset_read_pool(local_core_adapter::LocalCoreHandle& core) { core.read_pool.clear(); }

Status refuse_pool_connection(local_core_adapter::LocalCoreHandle& core, const std::filesystem::path& db_path) {
  if (auto gate = check_read_gate(core); !gate) return gate;
  if (!reset_priority_latched(core) && !catalog_init_gate::is_open(core)) {
    auto migrating = local::db::migration_lock::DbMigrationLock::is_peer_migrating(db_path);
    if (migrating.ok() && *migrating) return Error(library_busy_catalog_error(core));
  }
  return {};
}

Result<sqlite::Database> open_read_pool_connection(local_core_adapter::LocalCoreHandle& core,
                                                   const std::filesystem::path& db_path) {
  if (auto refused = refuse_pool_connection(core, db_path); !refused) return std::move(refused).error();
  // One read at a time holds a pool connection (checked out, or opened for one attempt), so
  // SQLite's own connection mutex would only cost a lock on every step and column read; the
  // interrupt from a time limit needs no mutex.
  auto opened = sqlite::Database::open(db_path.string(),
                                       sqlite::open_flags::kReadOnly | sqlite::open_flags::kUri | sqlite::open_flags::kNoMutex);
  if (!opened) return Error("failed to open " + db_path.string() + ": " + opened.error().message);
  if (auto applied = library_sqlite::apply_readonly_pragmas_with_busy_timeout(*opened, kPoolBusyTimeoutMs); !applied) {
    opened->close();
    return std::move(applied).error();
  }
  auto mode = opened->pragma_text("journal_mode");
  const std::string journal_mode = ascii::lower(mode ? *mode : std::string("unknown"));
  if (journal_mode != "wal") {
    CORVANE_LOG_WARN(kTarget,
                     "[library] read pool connection opened without WAL — scan reads may block (journal_mode={} path={})",
                     journal_mode, db_path.string());
  }
  return opened;
}

Status pool_catalog_read_step(local_core_adapter::LocalCoreHandle& core, ReadCancellation& token, const ReadStep& step) {
  auto path = ensure_read_pool(core);
  if (!path) return std::move(path).error();
  const int attempts = scan_session::library_scan_session_active(core) ? kAttemptsDuringScan : kAttemptsOtherwise;
  std::string last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (token.cancelled()) return cancelled_read(core);
    Status outcome;
    auto connection = core.read_pool.check_out(core, *path);
    if (!connection) {
      outcome = std::move(connection).error();
    } else {
      sqlite::Database& db = connection->db();
      {
        ActiveCheckout checkout(token, db);
        db.set_progress_handler(kProgressHandlerPeriod, [&token] { return token.cancelled(); });
        outcome = step(db);
        if (token.cancelled()) {
          db.interrupt();
          outcome = cancelled_read(core);
        }
      }
      // Checked after the checkout ended: a cancellation from then on can no longer reach
      // this connection, so a kept one never carries an interrupt into the next read.
      const bool clean = outcome && !token.cancelled();
      core.read_pool.give_back(std::move(*connection), clean);
      if (outcome) return outcome;
    }
    if (outcome.error().message == kReadCancelled) return outcome;
    if (!library_sqlite::is_sqlite_locked_message(outcome.error().message)) return outcome;
    last_error = outcome.error().message;
    if (attempt < attempts) std::this_thread::sleep_for(kAttemptPause);
  }
  if (scan_session::library_scan_session_active(core)) return Error(library_busy_catalog_error(core));
  return Error(last_error);
}

Status governed_catalog_read_sync_step(local_core_adapter::LocalCoreHandle& core, ReadClass read_class,
                                       ReadCancellation& token, const ReadStep& step) {
  auto admitted = AdmissionGuard::enter(core, read_class, token);
  if (!admitted) return std::move(admitted).error();
  return pool_catalog_read_step(core, token, step);
}

}  // namespace corvane::local_library::read_governance
