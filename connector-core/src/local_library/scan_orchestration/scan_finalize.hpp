#pragma once
// The checkpoint at the start of each finalize stage of a scan (reconciling totals, checking
// attention items, counting albums): one "finalize" progress event naming the stage, or, when
// a cancel is pending, the scan's one "cancelled" terminal and the cancelled scan's summary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_library/scan_orchestration/scan_terminal.hpp"

namespace corvane::local_core_adapter {

inline constexpr std::string_view kFinalizeReconcilingTotals = "reconciling_totals";
inline constexpr std::string_view kFinalizeCheckingAttentionItems = "checking_attention_items";
inline constexpr std::string_view kFinalizeCountingAlbums = "counting_albums";

struct FinalizeHeartbeatContext {
  ScanTerminalSnapshot snapshot;
  Instant scan_start;
  const local::LocalLibrary* engine = nullptr;
  std::vector<std::int64_t> folder_ids;
  std::vector<std::string> skipped_sources;
  const std::vector<FolderRunRecord>* runs = nullptr;
  std::uint64_t sources_total = 1;
  std::int64_t walk_files_found = 0;
  std::uint64_t errors = 0;
  std::uint64_t additional_failed_files = 0;
  std::int64_t current_file = 0;
  std::uint32_t total_tracks = 0;
  std::uint32_t skipped = 0;
  bool force_walk = false;
};

// Found minus pending, saturating; a failed or negative pending count counts as 0.
std::int64_t finalize_terminal_files(const FinalizeHeartbeatContext& context);

// None: go on with the stage. Otherwise the scan's finished result, to be returned as it is.
std::optional<ScanResult> finalize_heartbeat_or_bail(ScanClosing& closing, const FinalizeHeartbeatContext& context,
                                                     std::string_view stage);

}  // namespace corvane::local_core_adapter
