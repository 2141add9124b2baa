#pragma once
// The 200-pixel JPEG thumbnails of the album wall: thumbs/<key>.jpg in the data directory, one
// per distinct source image, where the key is the first 16 hex digits of the SHA-256 of the
// source bytes. Albums name theirs in albums.cover_art_thumb_hash. Blocking file and catalogue
// I/O: callers run these on blocking threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "lib/vips/image.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::thumb_cache {

inline constexpr std::string_view kTarget = "corvane_connector_core::thumb_cache";
inline constexpr int kThumbSide = 200;
inline constexpr int kThumbQuality = 85;
inline constexpr std::uintmax_t kMinThumbBytes = 512;
// Marks an album whose cover was not found; no file is ever written for it.
inline constexpr std::string_view kPlaceholderKey = "0000000000000001";

std::filesystem::path thumbs_dir();
std::string thumb_key_from_bytes(std::span<const std::uint8_t> bytes);
bool is_valid_thumb_key(std::string_view key);
std::filesystem::path thumb_path_for_key(std::string_view key);

// Servable: a regular file of at least 512 bytes read whole (not decoded).
std::optional<std::string> thumb_path_serve_bytes(const std::filesystem::path& path);
// Grid-ready: servable, and the bytes decode as an image.
std::optional<std::string> thumb_path_grid_ready(const std::filesystem::path& path);
bool thumb_key_is_grid_ready(std::string_view key);

std::string format_bytes_prefix_hex(std::span<const std::uint8_t> bytes);
Result<vips::Image> decode_image_bytes(std::span<const std::uint8_t> bytes);
Result<std::string> generate_thumbnail_jpeg(std::span<const std::uint8_t> source);
// Writes <key>.jpg unless a grid-ready one exists; the key, or nothing.
std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t> source);
// "image/png", "image/webp" or "image/jpeg" by the leading bytes.
std::string mime_for_cover_cache(std::span<const std::uint8_t> bytes);

// The catalogue is read behind the read gate of `core` and changed behind its write gate.
std::optional<std::string> lookup_thumb_key_for_artwork_hash(local_core_adapter::LocalCoreHandle& core,
                                                             std::string_view artwork_hash);
// The thumbnail of the album that uses this artwork, with the hit label "db".
std::optional<std::pair<std::string, std::string>> read_thumbnail_for_cover_with_hit(
    local_core_adapter::LocalCoreHandle& core, std::string_view artwork_hash);
std::optional<std::string> read_thumbnail_for_cover(local_core_adapter::LocalCoreHandle& core,
                                                    std::string_view artwork_hash);
// The same for a thumbnail key too (the proxy's /thumb/ route names one), read from the key's
// file with the hit label "key"; every read logs its time, hit label ("miss" for none) and
// the caller's source label.
std::optional<std::string> read_thumbnail_for_cover_instrumented(local_core_adapter::LocalCoreHandle& core,
                                                                 std::string_view reference,
                                                                 std::string_view source_label);

void invalidate_invalid_thumb_key(local_core_adapter::LocalCoreHandle& core, std::string_view key);
Status remove_thumbnail_key_if_unreferenced(local_core_adapter::LocalCoreHandle& core, std::string_view key);
std::uint32_t purge_invalid_thumb_files(local_core_adapter::LocalCoreHandle& core);
std::uint64_t count_thumb_files();
bool is_jpg_entry(const std::filesystem::path& path);

}  // namespace corvane::thumb_cache
