#pragma once
// What the tags of an audio file declare about their own size, read from their headers alone.
// The tag reader takes a declared tag into memory whole before any picture in it can be
// judged, so the cover search asks this first and passes over a file whose tags declare more
// than a cover may be.

#include <cstdint>
#include <filesystem>

namespace corvane::local_library::commands {

// The bytes declared by a leading ID3v2 tag, the metadata blocks of a FLAC stream (after such a
// tag or at the start), the ID3 chunks of a RIFF (WAV) or FORM (AIFF) file, the comment packet
// of an Ogg stream and the item list of an MP4 file. The count stops
// growing once it passes `stop_after`; an unreadable file declares 0.
std::uint64_t declared_tag_bytes(const std::filesystem::path& file, std::uint64_t stop_after);

}  // namespace corvane::local_library::commands
