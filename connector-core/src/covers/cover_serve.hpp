#pragma once
// Cover bytes by reference: an artwork hash, a thumbnail key, an artwork row id, an album row
// id or an album stable id, served as the 200-pixel thumbnail or at full size; and the readers
// of covers the user supplies (a picked file, inline Base64) or that lie in the user's files
// (a folder image, an embedded picture). Blocking: callers run these on blocking threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::cover_serve {

inline constexpr std::string_view kTarget = "corvane_connector_core::cover_serve";
// Covers the user hands in are refused above this size.
inline constexpr std::size_t kMaxUserCoverBytes = 20u * 1024 * 1024;

struct CoverBytes {
  std::string bytes;
  std::string extension;  // "jpg", "png" or "webp"
};

struct MimeBytes {
  std::string bytes;
  std::string mime;
};

// The artwork-bytes reply: {"mime", "dataBase64"} in that order.
std::string artwork_bytes_json(const MimeBytes& artwork);

// The catalogue lookups pass the read gate of `core` (a thumbnail key is first looked up
// before it).
std::optional<std::string> resolve_cover_artwork_hash(local_core_adapter::LocalCoreHandle& core,
                                                      std::string_view reference);
std::optional<CoverBytes> load_cover_bytes_for_ref(local_core_adapter::LocalCoreHandle& core,
                                                   std::string_view reference, bool thumbnail);
std::optional<CoverBytes> load_full_cover_bytes(local_core_adapter::LocalCoreHandle& core, std::string_view hash);
std::optional<MimeBytes> read_local_core_artwork_bytes(std::string_view hash);

Result<MimeBytes> read_cover_file_path(std::string_view path);
Result<MimeBytes> decode_cover_bytes_b64(std::string_view text, std::optional<std::string_view> mime_type);

// The cover-read command's answer {"data": base64, "mime_type"} (in that order) as JSON text,
// or nothing when there is no cover for the reference. Never fails.
std::optional<std::string> read_cover_art_blocking(local_core_adapter::LocalCoreHandle& core,
                                                   std::string_view reference, bool prefer_thumb);

std::optional<std::string> recover_folder_cover_bytes(const std::filesystem::path& folder);
std::optional<std::string> recover_embedded_cover_bytes(const std::filesystem::path& audio_path);

}  // namespace corvane::cover_serve
