#pragma once
// Keeping stable ids whole after the engine changes rows: the backfill that gives every album,
// artist and track an id after a scan, the repoint of ids of merged albums and tracks to their
// survivor, and the reconciliation of one id whose row went away.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"

namespace corvane::sqlite {
class Database;
}
namespace corvane::local::interactive {
struct InteractiveMode;
}

namespace corvane::local_library::commands {

// Who asks for the backfill: the scan execution that still holds the scan slot, or anyone else
// working for a library handle, for whom that handle's slot held means a scan is under way.
class BackfillCaller {
 public:
  static BackfillCaller scan_slot_holder() { return BackfillCaller(nullptr); }
  // `scans` (the handle's) outlives the backfill.
  static BackfillCaller other(const scan_session::ScanActivity& scans) { return BackfillCaller(&scans); }
  // A scan of another caller holds the slot.
  bool scan_of_another_caller() const { return scans_ != nullptr && scans_->slot_held.load(); }

 private:
  explicit BackfillCaller(const scan_session::ScanActivity* scans) : scans_(scans) {}
  const scan_session::ScanActivity* scans_;  // null for the slot's holder
};

// Gives a stable id to every album, artist and track without one, in chunks of 1000 (25 while
// `user` works in the web view of the catalogue, yielding to it between chunks), each its own
// transaction, and checkpoints the log once at the end (before
// it, only when the log reaches its hard bound). Stops, with success, before the next chunk when
// a scan of another caller holds the slot. The connection's page cache and automatic checkpoint
// are its own again afterwards.
Status run_stable_id_backfill_incremental(sqlite::Database& db, BackfillCaller caller,
                                          local::interactive::InteractiveMode& user);
Status refresh_stable_id_mappings(sqlite::Database& db, BackfillCaller caller,
                                  local::interactive::InteractiveMode& user);

// Each old album id now stands for its survivor: mapped in `legacy_id_map` (older entries that
// pointed at the old id follow it, so a chain of merges still resolves), removed from
// `stable_ids` and logged as deleted. Answers the raised catalogue version; 0 for an empty list.
Result<std::int64_t> repoint_merged_album_stable_ids(const std::vector<std::pair<std::string, std::string>>& merges);
// The same for (merged track row, surviving track row) pairs, written through the write gate of
// `core`: a catalogue being rebuilt or awaiting its upgrade is not written.
Status repoint_merged_track_stable_ids(local_core_adapter::LocalCoreHandle& core,
                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& merges);

struct LiveFingerprintMaps {
  std::unordered_map<std::string, std::int64_t> album_rows;
  std::unordered_map<std::string, std::int64_t> artist_rows;
  std::unordered_map<std::string, std::int64_t> track_rows;
};
Result<LiveFingerprintMaps> build_live_fingerprint_maps(sqlite::Database& db);
std::optional<std::int64_t> live_row_for_fingerprint(std::string_view entity_type, const std::string& fingerprint,
                                                     const LiveFingerprintMaps& maps);
// Points a stable id whose row is gone at the live row with its fingerprint, or deletes it when
// none has it. True when the mapping changed. It writes through the write gate of `core`, so a
// catalogue being rebuilt or awaiting its upgrade is not written.
Result<bool> reconcile_stable_id_by_stable_id(local_core_adapter::LocalCoreHandle& core, std::string_view stable_id);

}  // namespace corvane::local_library::commands
