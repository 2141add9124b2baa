#pragma once
// One audio file's tags and technical properties as a scanner track record.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "local_library/folder_scanner/folder_covers.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::folder_scanner {

// The records the folder scanner fills belong to the scan orchestration.
using scan_orchestration::ScannedTrack;

struct MetadataRead {
  std::optional<ScannedTrack> track;
  // The tag or DSD reader failed: the record, when there is one, is a skeleton.
  bool read_failed = false;
};

// Nothing when the file's metadata cannot be read or the DSD reader fails; a skeleton record
// (file name as title) when the tag reader fails. Reader failures add one to `failures`.
// Embedded pictures go to `covers`.
std::optional<ScannedTrack> read_metadata(const std::filesystem::path& path, std::optional<FolderCover> folder_cover,
                                          const CoverStore& covers, std::atomic<std::uint32_t>& failures);
MetadataRead read_metadata_outcome(const std::filesystem::path& path, std::optional<FolderCover> folder_cover,
                                   const CoverStore& covers, std::atomic<std::uint32_t>& failures);

}  // namespace corvane::folder_scanner
