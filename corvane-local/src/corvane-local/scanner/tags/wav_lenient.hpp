#pragma once
// The WAV reader of last resort: its own walk of the RIFF chunks, a bounded parser for the
// LIST/INFO items, and each embedded ID3 chunk handed to the audio-tag reader on its own,
// wrapped in a minimal WAV file so that damage elsewhere in the file cannot reach it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::warn_session {
struct WarnSession;
}

namespace corvane::local::scanner::tags {

inline constexpr std::uint64_t kMaxWavId3ChunkBytes = 4'194'304;
inline constexpr std::uint64_t kMaxInfoValueBytes = 4096;

// Malformed INFO items are recorded in `warnings`.
Result<TrackTags> read_wav_tags_lenient(const std::filesystem::path& path,
                                        warn_session::WarnSession& warnings);

// A 44-byte PCM WAV header and data chunk followed by one "ID3 " chunk holding `block`.
std::vector<std::uint8_t> minimal_wav_around_id3(std::span<const std::uint8_t> block);

}  // namespace corvane::local::scanner::tags
