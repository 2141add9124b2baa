#pragma once
// The one-time sweep that gives albums the cover image lying in their folder, remembered in
// library_meta so that it runs once per catalogue.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork::sidecar_sweep {

inline constexpr std::string_view kSweepDoneKey = "sidecar_folder_art_sweep_v490";

struct SidecarSweepReport {
  std::uint64_t duration_ms = 0;
  std::uint32_t candidates = 0;
  std::uint32_t extracted = 0;
  std::uint32_t skipped_no_sidecar = 0;
  std::uint32_t skipped_missing_path = 0;
  bool already_complete = false;
};

Result<SidecarSweepReport> run_sidecar_folder_art_sweep(const LocalLibrary& engine);
// Done only when the mark holds exactly "1".
Result<bool> library_meta_is_set(const LocalLibrary& engine);
Status mark_sidecar_sweep_complete(const LocalLibrary& engine);
Result<bool> sidecar_sweep_needed(const LocalLibrary& engine);

}  // namespace corvane::local::artwork::sidecar_sweep
