#include "covers/cover_cache.hpp"

#include <array>
#include <system_error>

#include "common/ascii.hpp"
#include "common/bytes.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "covers/thumb_cache.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::cover_cache {
namespace {

// Covers are small pictures; a file beyond this is not read into memory.
constexpr std::uintmax_t kMaxReadBytes = 64u * 1024 * 1024;

bool is_poison_text(std::string_view bytes) { return is_poison_cover_bytes(bytes::as_bytes(bytes)); }

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::filesystem::path cache_dir() { return auth::app_support_dir() / "cover_cache"; }

std::filesystem::path cover_path(std::string_view hash, std::string_view extension) {
  const std::string prefix(hash.substr(0, std::min<std::size_t>(2, hash.size())));
  return cache_dir() / prefix / (std::string(hash) + "." + std::string(extension));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hash::to_hex(hash::sha256(bytes)); }

bool is_poison_cover_bytes(std::span<const std::uint8_t> bytes) {
  return bytes.size() < kMinCoverBytes || sha256_hex(bytes) == kPoisonHash;
}

bool is_poison_cover_hash(std::string_view hash) {
  const std::string_view trimmed = ascii::trim(hash);
  return trimmed.size() == kPoisonHash.size() && ascii::iequals(trimmed, kPoisonHash);
}

bool is_lower_hex_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!ascii::is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::optional<std::string> extension_for_mime(std::string_view mime_type) {
  const std::string mime = ascii::lower(ascii::trim(mime_type));
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/png") return "png";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  if (bytes.size() < kMinCoverBytes) return std::nullopt;
  std::string hash = sha256_hex(bytes);
  if (hash == kPoisonHash) return std::nullopt;
  const auto extension = extension_for_mime(mime_type);
  if (!extension) {
    CORVANE_LOG_DEBUG(kTarget, "[cover_cache] dropping cover with unsupported mime: {}", mime_type);
    return std::nullopt;
  }
  const std::filesystem::path path = cover_path(hash, *extension);
  std::error_code exists_error;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, exists_error))) {
    (void)thumb_cache::ensure_thumbnail(bytes);
    return hash;
  }
  // The cache is served to the network: bytes that do not decode as a picture never go in.
  if (auto decoded = thumb_cache::decode_image_bytes(bytes); !decoded) {
    CORVANE_LOG_WARN(kTarget, "[cover_cache] dropping cover that is not an image: {}", decoded.error().message);
    return std::nullopt;
  }
  const std::filesystem::path folder = path.parent_path();
  if (auto made = fs::create_private_dirs(folder); !made) {
    CORVANE_LOG_WARN(kTarget, "[cover_cache] mkdir failed for {}: {}", folder.string(), made.error().message);
    return std::nullopt;
  }
  // A temporary name of its own per writer: two saves of one cover never share a half file.
  if (auto written = fs::write_file_atomic(path, bytes::as_text(bytes)); !written) {
    CORVANE_LOG_WARN(kTarget, "[cover_cache] write failed for {}: {}", path.string(), written.error().message);
    return std::nullopt;
  }
  (void)thumb_cache::ensure_thumbnail(bytes);
  return hash;
}

std::optional<StoredCover> read_cover(std::string_view hash) {
  if (!is_lower_hex_hash(hash) || is_poison_cover_hash(hash)) return std::nullopt;
  for (const std::string_view extension : {"jpg", "png", "webp"}) {
    const std::filesystem::path path = cover_path(hash, extension);
    auto bytes = fs::read_file(path, kMaxReadBytes);
    if (!bytes) continue;
    if (!is_poison_text(*bytes)) return StoredCover{std::move(*bytes), std::string(extension)};
    remove_quietly(path);
  }
  return std::nullopt;
}

std::optional<std::string> ingest_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kMaxReadBytes);
  if (!bytes || is_poison_text(*bytes)) return std::nullopt;
  const std::string extension = ascii::lower(path.extension().string());
  std::string_view mime;
  if (extension == ".jpg" || extension == ".jpeg") {
    mime = "image/jpeg";
  } else if (extension == ".png") {
    mime = "image/png";
  } else if (extension == ".webp") {
    mime = "image/webp";
  } else {
    return std::nullopt;
  }
  return save_cover(bytes::as_bytes(*bytes), mime);
}

std::uint32_t purge_poison_entries() {
  std::error_code error;
  std::filesystem::directory_iterator top(cache_dir(), error);
  if (error) return 0;
  std::uint32_t purged = 0;
  for (; top != std::filesystem::directory_iterator(); top.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    if (!top->is_directory(kind_error)) continue;
    std::error_code sub_error;
    std::filesystem::directory_iterator inner(top->path(), sub_error);
    if (sub_error) continue;
    for (; inner != std::filesystem::directory_iterator(); inner.increment(sub_error)) {
      if (sub_error) break;
      std::error_code file_error;
      if (!inner->is_regular_file(file_error)) continue;
      auto bytes = fs::read_file(inner->path(), kMaxReadBytes);
      if (!bytes) continue;
      const bool poison = is_poison_text(*bytes) || is_poison_cover_hash(inner->path().stem().string());
      if (!poison) continue;
      std::error_code remove_error;
      if (std::filesystem::remove(inner->path(), remove_error) && !remove_error) {
        ++purged;
        CORVANE_LOG_INFO(kTarget, "[cover_cache] purged poison/stub cover len={} path={}", bytes->size(),
                         inner->path().string());
      }
    }
  }
  if (purged > 0) CORVANE_LOG_INFO(kTarget, "[cover_cache] poison purge complete purged={}", purged);
  return purged;
}

}  // namespace corvane::cover_cache
