#pragma once
// The content-addressed store of full-size covers: cover_cache/<first two digits>/<sha256>.<ext>
// in the data directory. Whatever brings a cover (downloads, the backfill, the engine's artwork
// harvest) stores it here by the SHA-256 of its bytes; stubs and the one known-bad digest are
// refused and removed. Blocking file I/O: callers run these on blocking threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::cover_cache {

inline constexpr std::string_view kTarget = "corvane_connector_core::cover_cache";
// A digest that names a known-bad cover wherever it appears.
inline constexpr std::string_view kPoisonHash = "e3b0c44298fc1c14a9fbf4cb899e6e550095dc780d812c3d9882520f4c5342d7";
inline constexpr std::size_t kMinCoverBytes = 64;

struct StoredCover {
  std::string bytes;
  std::string extension;  // "jpg", "png" or "webp"
};

std::filesystem::path cache_dir();
std::filesystem::path cover_path(std::string_view hash, std::string_view extension);

bool is_poison_cover_bytes(std::span<const std::uint8_t> bytes);
bool is_poison_cover_hash(std::string_view hash);
// 64 characters of 0-9 and a-f.
bool is_lower_hex_hash(std::string_view text);
// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// The extension a MIME type is stored under ("jpg", "png", "webp"), or nothing.
std::optional<std::string> extension_for_mime(std::string_view mime_type);

// Stores bytes that decode as an image under their SHA-256; the hash, or nothing when refused.
std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes, std::string_view mime_type);
std::optional<StoredCover> read_cover(std::string_view hash);
std::optional<std::string> ingest_file(const std::filesystem::path& path);
std::uint32_t purge_poison_entries();

}  // namespace corvane::cover_cache
