#include "covers/thumb_cache.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/bytes.hpp"
#include "common/fs.hpp"
#include "corvane-local/artwork/album_cover_rows.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_catalog.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::thumb_cache {
namespace {

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!ascii::is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool is_regular(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

void clear_key_in_catalogue(local_core_adapter::LocalCoreHandle& core, std::string_view key) {
  auto db = cover_catalog::open_write(core);
  if (!db) return;
  (void)local::album_cover_rows::clear_album_thumb_key(*db, key);
}

}  // namespace

std::filesystem::path thumbs_dir() { return auth::app_support_dir() / "thumbs"; }

std::string thumb_key_from_bytes(std::span<const std::uint8_t> bytes) {
  return cover_cache::sha256_hex(bytes).substr(0, 16);
}

bool is_valid_thumb_key(std::string_view key) { return key.size() == 16 && is_lower_hex(key); }

std::filesystem::path thumb_path_for_key(std::string_view key) {
  return thumbs_dir() / (std::string(key) + ".jpg");
}

std::optional<std::string> thumb_path_serve_bytes(const std::filesystem::path& path) {
  // One returned object on every path: GCC 12 warns about moving a string it knows to be long.
  std::optional<std::string> out;
  if (!is_regular(path)) return out;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size < kMinThumbBytes) return out;
  if (auto bytes = fs::read_file(path)) out.emplace(std::move(*bytes));
  if (out && out->size() < kMinThumbBytes) out.reset();
  return out;
}

std::optional<std::string> thumb_path_grid_ready(const std::filesystem::path& path) {
  auto bytes = thumb_path_serve_bytes(path);
  if (!bytes || !decode_image_bytes(bytes::as_bytes(*bytes))) return std::nullopt;
  return bytes;
}

bool thumb_key_is_grid_ready(std::string_view key) {
  return is_valid_thumb_key(key) && thumb_path_grid_ready(thumb_path_for_key(key)).has_value();
}

std::string format_bytes_prefix_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

Result<vips::Image> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  const vips::Format format = vips::detect_format(bytes);
  if (format == vips::Format::Unknown) {
    return Error(fmt::format("image format could not be determined: {} (prefix_hex={}, len={})",
                             "no accepted image signature", format_bytes_prefix_hex(bytes), bytes.size()),
                 vips::kUnknownFormatCode);
  }
  auto decoded = vips::decode(bytes, format);
  if (decoded) return decoded;
  return Error(fmt::format("{} (prefix_hex={}, len={})", decoded.error().message, format_bytes_prefix_hex(bytes),
                           bytes.size()),
               decoded.error().code);
}

Result<std::string> generate_thumbnail_jpeg(std::span<const std::uint8_t> source) {
  const vips::Format format = vips::detect_format(source);
  if (format == vips::Format::Unknown) return std::move(decode_image_bytes(source)).error();
  auto thumbnail = vips::make_thumbnail_jpeg(source, format, kThumbSide, kThumbQuality);
  if (!thumbnail) return std::move(thumbnail).error();
  return std::string(thumbnail->jpeg.begin(), thumbnail->jpeg.end());
}

std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t> source) {
  if (source.empty() || cover_cache::is_poison_cover_bytes(source)) return std::nullopt;
  std::string key = thumb_key_from_bytes(source);
  const std::filesystem::path path = thumb_path_for_key(key);
  if (thumb_path_grid_ready(path)) return key;
  if (is_regular(path)) {
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] replacing invalid thumb key={} ({} bytes)", key,
                      size_error ? std::uintmax_t{0} : size);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  auto jpeg = generate_thumbnail_jpeg(source);
  if (!jpeg) {
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] generate failed: {} (prefix_hex={}, len={})", jpeg.error().message,
                     format_bytes_prefix_hex(source), source.size());
    return std::nullopt;
  }
  if (auto made = fs::create_private_dirs(thumbs_dir()); !made) {
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] mkdir failed: {}", made.error().message);
    return std::nullopt;
  }
  // Each writer has a temporary name of its own; the rename makes the whole file appear at once.
  if (auto written = fs::write_file_atomic(path, *jpeg); !written) {
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] write failed for {}: {}", path.string(), written.error().message);
    return std::nullopt;
  }
  CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] wrote thumb key={} ({} bytes)", key, jpeg->size());
  return key;
}

std::string mime_for_cover_cache(std::span<const std::uint8_t> bytes) {
  const auto starts = [&](std::string_view prefix, std::size_t at) {
    if (bytes.size() < at + prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (bytes[at + i] != static_cast<std::uint8_t>(prefix[i])) return false;
    }
    return true;
  };
  if (bytes.size() >= 8 && !starts("\xFF\xD8\xFF", 0) && starts("\x89PNG\r\n\x1A\n", 0)) return "image/png";
  if (bytes.size() >= 12 && starts("RIFF", 0) && starts("WEBP", 8)) return "image/webp";
  return "image/jpeg";
}

std::optional<std::string> lookup_thumb_key_for_artwork_hash(local_core_adapter::LocalCoreHandle& core,
                                                             std::string_view artwork_hash) {
  auto db = cover_catalog::open_read(core);
  if (!db) return std::nullopt;
  auto key = local::album_cover_rows::thumb_key_for_artwork_hash(*db, artwork_hash);
  if (!key || !key->has_value()) return std::nullopt;
  return std::move(**key);
}

std::optional<std::pair<std::string, std::string>> read_thumbnail_for_cover_with_hit(
    local_core_adapter::LocalCoreHandle& core, std::string_view artwork_hash) {
  auto key = lookup_thumb_key_for_artwork_hash(core, artwork_hash);
  if (!key || !is_valid_thumb_key(*key)) return std::nullopt;
  auto bytes = thumb_path_serve_bytes(thumb_path_for_key(*key));
  if (!bytes) return std::nullopt;
  return std::pair<std::string, std::string>{std::move(*bytes), "db"};
}

std::optional<std::string> read_thumbnail_for_cover(local_core_adapter::LocalCoreHandle& core,
                                                    std::string_view artwork_hash) {
  auto hit = read_thumbnail_for_cover_with_hit(core, artwork_hash);
  if (!hit) return std::nullopt;
  return std::move(hit->first);
}

std::optional<std::string> read_thumbnail_for_cover_instrumented(local_core_adapter::LocalCoreHandle& core,
                                                                 std::string_view reference,
                                                                 std::string_view source_label) {
  const auto started = std::chrono::steady_clock::now();
  // A thumbnail key names its file; an artwork hash (64 digits, never a key) is looked up.
  std::optional<std::pair<std::string, std::string>> hit;
  if (is_valid_thumb_key(reference)) {
    if (auto bytes = thumb_path_serve_bytes(thumb_path_for_key(reference))) hit.emplace(std::move(*bytes), "key");
  } else {
    hit = read_thumbnail_for_cover_with_hit(core, reference);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  CORVANE_LOG_INFO(kTarget, "[thumb] serve_ms={} hit={} source={}", elapsed, hit ? hit->second : std::string("miss"),
                   source_label);
  if (!hit) return std::nullopt;
  return std::move(hit->first);
}

void invalidate_invalid_thumb_key(local_core_adapter::LocalCoreHandle& core, std::string_view key) {
  if (!is_valid_thumb_key(key)) return;
  const auto path = thumb_path_for_key(key);
  if (is_regular(path)) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] invalidated stub thumb key={}", key);
  }
  clear_key_in_catalogue(core, key);
}

Status remove_thumbnail_key_if_unreferenced(local_core_adapter::LocalCoreHandle& core, std::string_view key) {
  if (!is_valid_thumb_key(key)) return {};
  auto db = cover_catalog::open_read(core);
  if (!db) return std::move(db).error();
  auto count = local::album_cover_rows::count_albums_with_thumb_key(*db, key);
  if (!count) return Error("thumb ref count: " + count.error().message);
  if (*count > 0) return {};
  const auto path = thumb_path_for_key(key);
  if (!is_regular(path)) return {};
  std::error_code error;
  if (!std::filesystem::remove(path, error) || error) {
    return Error(fmt::format("remove thumb {}: {}", path.string(), error ? error.message() : "not removed"));
  }
  CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] removed unreferenced thumb key={}", key);
  return {};
}

bool is_jpg_entry(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension.size() == 4 && ascii::iequals(extension, ".jpg");
}

std::uint32_t purge_invalid_thumb_files(local_core_adapter::LocalCoreHandle& core) {
  std::error_code error;
  std::filesystem::directory_iterator entries(thumbs_dir(), error);
  if (error) return 0;
  std::uint32_t purged = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const auto& path = entries->path();
    if (!is_jpg_entry(path)) continue;
    const std::string stem = path.stem().string();
    if (!is_valid_thumb_key(stem)) continue;
    if (thumb_path_grid_ready(path)) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    clear_key_in_catalogue(core, stem);
    ++purged;
  }
  return purged;
}

std::uint64_t count_thumb_files() {
  std::error_code error;
  std::filesystem::directory_iterator entries(thumbs_dir(), error);
  if (error) {
    CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] count_thumb_files read_dir failed: {}", error.message());
    return 0;
  }
  std::uint64_t count = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) {
      CORVANE_LOG_WARN(kTarget, "[thumb_cache] count_thumb_files entry error: {}", error.message());
      break;
    }
    if (is_jpg_entry(entries->path())) ++count;
  }
  return count;
}

}  // namespace corvane::thumb_cache
