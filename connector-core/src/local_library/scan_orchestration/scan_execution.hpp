#pragma once
// Running a library scan for a caller of the desktop application: the library handle's scan
// slot that every scan entry point holds, the scan and single-source rescan with their replies
// and follow-ups, and cancelling. Blocking calls: run them off the async workers.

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

// The held scan slot of one library handle; released when dropped. The handle outlives it.
class LocalScanExecution {
 public:
  LocalScanExecution() = default;
  LocalScanExecution(LocalScanExecution&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  LocalScanExecution& operator=(LocalScanExecution&&) = delete;
  ~LocalScanExecution();

 private:
  friend Result<LocalScanExecution> try_acquire_local_scan_execution(local_core_adapter::LocalCoreHandle& core);
  explicit LocalScanExecution(std::atomic<bool>& held) : held_(&held) {}
  std::atomic<bool>* held_ = nullptr;  // the slot, while this holds it
};

// The scan slot of `core`, refused while another scan of `core` or any orchestrated scan holds it.
Result<LocalScanExecution> try_acquire_local_scan_execution(local_core_adapter::LocalCoreHandle& core);
// A scan entry point holds the scan slot of `core`.
bool scan_slot_held(const local_core_adapter::LocalCoreHandle& core);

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
