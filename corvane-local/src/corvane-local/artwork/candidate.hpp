#pragma once
// The engine's cover pipeline: a picture found for an audio file (`ArtworkCandidate`), kept
// under the inline harvest cap, written to the shared cover cache and thumbnail folders
// (`PreparedArtworkIo`), stored once per distinct image in `artwork` and linked to an album.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}
namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork {

inline constexpr std::size_t kInlineHarvestCapBytes = 2'097'152;
inline constexpr std::string_view kSourceEmbedded = "embedded";
inline constexpr std::string_view kSourceFolder = "folder";

struct ArtworkCandidate {
  std::string source;     // "embedded" or "folder"
  std::string mime_type;  // "image/jpeg" after a re-encoding
  std::vector<std::uint8_t> bytes;

  bool operator==(const ArtworkCandidate&) const = default;
};

struct ImageDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const ImageDimensions&) const = default;
};

struct PreparedArtworkIo {
  std::optional<std::int64_t> existing_artwork_id;
  std::optional<ImageDimensions> dimensions;
  std::string source;
  std::string mime_type;
  std::string hash;  // SHA-256 of the bytes, 64 lower-case hex digits
  std::optional<std::string> thumb_key;
  std::optional<std::string> file_path;

  bool operator==(const PreparedArtworkIo&) const = default;
};

struct ArtworkPersistPlan {
  PreparedArtworkIo io;
  std::int64_t album_id = 0;
};

struct WrittenArtworkFiles {
  std::optional<ImageDimensions> dimensions;
  std::optional<std::string> thumb_key;
  std::optional<std::string> file_path;
};

// Bytes within the harvest cap: unchanged when small enough, else re-encoded as JPEG.
Result<std::vector<std::uint8_t>> normalize_artwork_bytes_for_harvest(
    std::span<const std::uint8_t> bytes);
// Fits the image into a side x side box and encodes it as JPEG; errors are texts.
Result<std::vector<std::uint8_t>> downscale_artwork_to_jpeg(std::span<const std::uint8_t> bytes,
                                                            int largest_side, int quality);
// Decodes the image (format by its first bytes, else guessed) and answers its size.
Result<ImageDimensions> decode_image_bytes(std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// "jpg", "webp" or "png" for a MIME text.
std::string_view cover_file_extension(std::string_view mime_type);

Result<std::optional<std::string>> ensure_album_thumbnail(std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& thumbs_dir);
Result<std::string> write_cover_cache_file(std::span<const std::uint8_t> bytes,
                                           std::string_view mime_type, std::string_view hash,
                                           const std::filesystem::path& cover_cache_dir);
// Refuses bytes that do not decode as an image: nothing is written for them.
Result<WrittenArtworkFiles> write_artwork_io_files(std::span<const std::uint8_t> bytes,
                                                   std::string_view mime_type,
                                                   std::string_view hash, bool row_exists,
                                                   const std::filesystem::path& thumbs_dir,
                                                   const std::filesystem::path& cover_cache_dir);

Result<std::int64_t> resolve_artwork_id_on_connection(
    sqlite::Database& db, std::optional<std::int64_t> existing_id, std::string_view source,
    std::string_view mime_type, const std::optional<ImageDimensions>& dimensions,
    const std::optional<std::string>& file_path, std::string_view hash);
bool is_artwork_hash_unique_conflict(std::string_view error_text);

// Hashes the candidate, looks the hash up and writes the cover files (off the write lock).
Result<PreparedArtworkIo> prepare_persisted_artwork_io_from_candidate(
    const LocalLibrary& engine, const ArtworkCandidate& candidate);
// Stores the artwork row and links the album when it has no artwork yet; runs inside the
// caller's transaction.
Status persist_artwork_on_connection(sqlite::Database& db, const ArtworkPersistPlan& plan);

}  // namespace corvane::local::artwork
