#pragma once
// Running a library scan for a caller of the desktop application: the in-process scan slot
// every scan entry point holds, the scan and single-source rescan with their replies and
// follow-ups, and cancelling. Blocking calls: run them off the async workers.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "local_library/commands/commands_target.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::sqlite {
class Database;
}
namespace corvane::local::scanner::dedupe {
struct TrackMerge;
}
namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

inline constexpr std::string_view kBusyInProcess = "library scan already in progress";
inline constexpr std::string_view kBusyCrossProcess =
    "library scan already in progress (walk active or cross-process scan lock held)";

extern std::atomic<bool> LOCAL_SCAN_IN_PROGRESS;

// The held scan slot; released when dropped.
class LocalScanExecution {
 public:
  LocalScanExecution() = default;
  LocalScanExecution(LocalScanExecution&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LocalScanExecution& operator=(LocalScanExecution&&) = delete;
  ~LocalScanExecution();

 private:
  friend Result<LocalScanExecution> try_acquire_local_scan_execution();
  explicit LocalScanExecution(bool held) : held_(held) {}
  bool held_ = false;
};

Result<LocalScanExecution> try_acquire_local_scan_execution();

// The step of a scan after its reply that a caller may replace. Called on the scan's own
// thread once the page has its reply, holding the scan slot; it may block, and the next scan
// waits for it. The object must outlive the scan's work after its reply.
class ScanFollowUps {
 public:
  virtual ~ScanFollowUps() = default;
  // The post-scan stable-id backfill of the handle's catalogue.
  virtual Status refresh_stable_id_mappings(local_core_adapter::LocalCoreHandle& core) const = 0;
};

// The library's own post-scan stable-id backfill.
class LibraryScanFollowUps final : public ScanFollowUps {
 public:
  Status refresh_stable_id_mappings(local_core_adapter::LocalCoreHandle& core) const override;
};

// "local_library_scan_sources": the scan reply, or the error text. Writes the frame lines itself.
// The scan holds `core` until its work after the reply is done.
Result<nlohmann::json> execute_local_library_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                                  const std::vector<scan_orchestration::ScanSource>& sources,
                                                  bool force_walk);
// The same with `follow_ups` in place of the library's own.
Result<nlohmann::json> execute_local_library_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                                  const std::vector<scan_orchestration::ScanSource>& sources,
                                                  bool force_walk, const ScanFollowUps& follow_ups);
// "local_library_rescan_source": one configured source, forced.
Result<nlohmann::json> local_library_rescan_source(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                                   const std::string& id, const std::optional<std::string>& scan_path);
// "local_library_cancel_scan".
void local_library_cancel_scan(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::commands
