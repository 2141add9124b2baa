#pragma once
// The pictures stored in an audio file's tags, per tag in the file type's order.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::taglib {

struct Picture {
  // The ID3v2 "APIC" picture type (FLAC shares the numbering); MP4 cover items read as 3.
  int type = 0;
  std::string mime_type;  // empty when the tag gives none
  std::vector<std::uint8_t> data;
};

using TagPictures = std::vector<Picture>;

// The error code of a failure that escaped the tag reader itself (a caught exception).
inline constexpr std::string_view kPanicCode = "tag_reader_panic";

// Fails like read_file ("could not open file", "unsupported or unrecognised file format",
// "invalid or damaged file").
Result<std::vector<TagPictures>> read_tag_pictures(const std::filesystem::path& path);

}  // namespace corvane::taglib
