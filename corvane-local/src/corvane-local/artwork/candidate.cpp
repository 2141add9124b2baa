#include "corvane-local/artwork/candidate.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "lib/vips/image.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::artwork {
namespace {

constexpr std::string_view kCandidateTarget = "corvane_local::artwork";
constexpr std::string_view kDownscalePath = "<artwork downscale>";
constexpr std::size_t kThumbnailSide = 200;
constexpr int kThumbnailQuality = 85;
constexpr std::uintmax_t kValidThumbnailMinBytes = 512;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string prefix_hex(std::span<const std::uint8_t> bytes) {
  return hash::to_hex(bytes.subspan(0, std::min<std::size_t>(bytes.size(), 16)));
}

Result<vips::Image> decode_image(std::span<const std::uint8_t> bytes) {
  const vips::Format format = vips::detect_format(bytes);
  if (format != vips::Format::Unknown) {
    auto decoded = vips::decode(bytes, format);
    if (decoded) return decoded;
  }
  auto guessed = vips::decode(bytes, vips::Format::Unknown);
  if (guessed) return guessed;
  const std::string diagnostic = " (prefix_hex=" + prefix_hex(bytes) +
                                 ", len=" + std::to_string(bytes.size()) + ")";
  if (guessed.error().code == vips::kUnknownFormatCode) {
    return Error("image format could not be determined: " + guessed.error().message + diagnostic);
  }
  return Error(guessed.error().message + diagnostic);
}

// Fits width x height into a side x side box; small images are scaled up.
std::pair<int, int> fitted_size(int width, int height, std::size_t side) {
  const double scale = std::min(static_cast<double>(side) / width,
                                static_cast<double>(side) / height);
  const int fitted_width = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int fitted_height = std::max(1, static_cast<int>(std::lround(height * scale)));
  return {fitted_width, fitted_height};
}

Result<std::vector<std::uint8_t>> encode_fitted(const vips::Image& image, std::size_t side,
                                                int quality) {
  const auto [width, height] = fitted_size(image.width(), image.height(), side);
  return vips::encode_jpeg_resized(image, width, height, quality);
}

bool is_regular_file_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

Status ensure_directory(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_dirs(dir); !made) {
    return errors::io(dir, made.error().message);
  }
  return {};
}

Status write_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // The atomic writer's temporary name is unique per call, so two writers of the same cover
  // never interleave their bytes.
  if (auto written = fs::write_file_atomic(target, as_text(bytes), fs::FileMode::Private);
      !written) {
    return errors::io(target, written.error().message);
  }
  return {};
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hash::to_hex(hash::sha256(bytes));
}

std::string_view cover_file_extension(std::string_view mime_type) {
  const std::string trimmed = ascii::lower(ascii::trim(mime_type));
  if (trimmed == "image/jpeg" || trimmed == "image/jpg") return "jpg";
  if (trimmed == "image/webp") return "webp";
  return "png";
}

Result<ImageDimensions> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  auto image = decode_image(bytes);
  if (!image) return std::move(image).error();
  return ImageDimensions{image->width(), image->height()};
}

Result<std::vector<std::uint8_t>> downscale_artwork_to_jpeg(std::span<const std::uint8_t> bytes,
                                                            int largest_side, int quality) {
  auto image = decode_image(bytes);
  if (!image) return std::move(image).error();
  return encode_fitted(*image, static_cast<std::size_t>(std::max(1, largest_side)), quality);
}

Result<std::vector<std::uint8_t>> normalize_artwork_bytes_for_harvest(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kInlineHarvestCapBytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  auto first = downscale_artwork_to_jpeg(bytes, 1600, 88);
  if (!first) return errors::tag_read(kDownscalePath, first.error().message);
  if (first->size() <= kInlineHarvestCapBytes) {
    tracing::emit(tracing::Level::Info, "artwork",
                  "downscaled oversized artwork to fit inline harvest budget",
                  {{"original_bytes", bytes.size()}, {"downscaled_bytes", first->size()}});
    return first;
  }
  auto second = downscale_artwork_to_jpeg(*first, 1200, 82);
  if (!second || second->size() > kInlineHarvestCapBytes) {
    return errors::tag_read(kDownscalePath,
                            "artwork still exceeds inline harvest cap after downscale (bytes=" +
                                std::to_string(first->size()) +
                                " cap=" + std::to_string(kInlineHarvestCapBytes) + ")");
  }
  return second;
}

Result<std::optional<std::string>> ensure_album_thumbnail(std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& thumbs_dir) {
  if (bytes.empty()) return std::optional<std::string>();
  const std::string key = sha256_hex(bytes).substr(0, 16);
  const std::filesystem::path target = thumbs_dir / (key + ".jpg");
  if (is_regular_file_at(target)) {
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(target, size_error);
    if (!size_error && size >= kValidThumbnailMinBytes) {
      auto content = fs::read_file(target);
      if (content && content->size() >= kValidThumbnailMinBytes) {
        const std::span<const std::uint8_t> stored(
            reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
        if (decode_image(stored)) return std::optional<std::string>(key);
      }
    }
    tracing::emit(tracing::Level::Debug, kCandidateTarget, "replacing invalid on-disk thumb stub",
                  {{"thumb_key", key}, {"bytes", size_error ? std::uintmax_t{0} : size}});
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
  }
  if (auto made = ensure_directory(thumbs_dir); !made) return std::move(made).error();
  auto image = decode_image(bytes);
  Result<std::vector<std::uint8_t>> jpeg =
      image ? encode_fitted(*image, kThumbnailSide, kThumbnailQuality)
            : Result<std::vector<std::uint8_t>>(std::move(image).error());
  if (!jpeg) {
    tracing::emit(tracing::Level::Warn, kCandidateTarget,
                  "thumbnail encode failed — album keeps full-res art only",
                  {{"error", jpeg.error().message}});
    return std::optional<std::string>();
  }
  if (auto written = write_file(target, *jpeg); !written) return std::move(written).error();
  tracing::emit(tracing::Level::Debug, kCandidateTarget, "wrote album thumbnail",
                {{"thumb_key", key}, {"bytes", jpeg->size()}});
  return std::optional<std::string>(key);
}

Result<std::string> write_cover_cache_file(std::span<const std::uint8_t> bytes,
                                           std::string_view mime_type, std::string_view hash,
                                           const std::filesystem::path& cover_cache_dir) {
  const std::filesystem::path dir = cover_cache_dir / std::string(hash.substr(0, 2));
  const std::filesystem::path target =
      dir / (std::string(hash) + "." + std::string(cover_file_extension(mime_type)));
  if (is_regular_file_at(target)) return paths::storage_path_string(target);
  if (auto made = ensure_directory(dir); !made) return std::move(made).error();
  if (auto written = write_file(target, bytes); !written) return std::move(written).error();
  const std::string path_text = paths::storage_path_string(target);
  tracing::emit(tracing::Level::Debug, kCandidateTarget, "wrote harvested cover to cover_cache",
                {{"hash", hash}, {"path", path_text}});
  return path_text;
}

Result<WrittenArtworkFiles> write_artwork_io_files(std::span<const std::uint8_t> bytes,
                                                   std::string_view mime_type,
                                                   std::string_view hash, bool row_exists,
                                                   const std::filesystem::path& thumbs_dir,
                                                   const std::filesystem::path& cover_cache_dir) {
  // The cover cache is served to the network: only bytes that decode as a picture go in.
  auto decoded = decode_image(bytes);
  if (!decoded) return Error("artwork is not a decodable image: " + decoded.error().message);
  WrittenArtworkFiles out;
  out.dimensions = ImageDimensions{decoded->width(), decoded->height()};
  auto thumb = ensure_album_thumbnail(bytes, thumbs_dir);
  if (!thumb) return std::move(thumb).error();
  out.thumb_key = std::move(*thumb);
  if (row_exists) return out;
  auto path = write_cover_cache_file(bytes, mime_type, hash, cover_cache_dir);
  if (!path) return std::move(path).error();
  out.file_path = std::move(*path);
  return out;
}

Result<std::int64_t> resolve_artwork_id_on_connection(
    sqlite::Database& db, std::optional<std::int64_t> existing_id, std::string_view source,
    std::string_view mime_type, const std::optional<ImageDimensions>& dimensions,
    const std::optional<std::string>& file_path, std::string_view hash) {
  if (existing_id) return *existing_id;
  if (!file_path) return errors::invalid_path("<missing artwork path>");
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  if (dimensions) {
    width = dimensions->width;
    height = dimensions->height;
  }
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO artwork(source, mime_type, width, height, file_path, hash, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      source, mime_type, width, height, *file_path, hash, catalogue_now_text());
  if (!inserted) return std::move(inserted).error();
  if (*inserted == 0) {
    tracing::emit(tracing::Level::Info, kCandidateTarget, "artwork hash dedup — linking existing artwork row",
                  {{"hash", hash}});
  }
  auto id = db.query_one<std::int64_t>("SELECT id FROM artwork WHERE hash = ?1", hash);
  if (!id) {
    return errors::tag_read(*file_path,
                            "artwork row missing after hash dedup insert: " + id.error().message);
  }
  return *id;
}

bool is_artwork_hash_unique_conflict(std::string_view error_text) {
  const std::string lower = ascii::lower(error_text);
  return lower.find("unique constraint failed") != std::string::npos &&
         lower.find("artwork.hash") != std::string::npos;
}

Result<PreparedArtworkIo> prepare_persisted_artwork_io_from_candidate(
    const LocalLibrary& engine, const ArtworkCandidate& candidate) {
  std::string hash = sha256_hex(candidate.bytes);
  std::optional<std::int64_t> existing;
  {
    auto read = engine.read_connection();
    auto found = (*read).query_optional<std::int64_t>("SELECT id FROM artwork WHERE hash = ?1",
                                                      hash);
    if (!found) return std::move(found).error();
    existing = *found;
  }
  const std::filesystem::path thumbs_dir = engine.config().thumbs_dir;
  const std::filesystem::path cover_cache_dir = engine.config().cover_cache_dir;
  auto written = io::run_with_timeout<WrittenArtworkFiles>(
      std::chrono::seconds(60),
      [bytes = candidate.bytes, mime = candidate.mime_type, hash, row_exists = existing.has_value(),
       thumbs_dir, cover_cache_dir]() {
        return write_artwork_io_files(bytes, mime, hash, row_exists, thumbs_dir, cover_cache_dir);
      });
  if (!written) return errors::tag_read("<artwork io>", written.error().message);
  PreparedArtworkIo prepared;
  prepared.existing_artwork_id = existing;
  prepared.dimensions = written->dimensions;
  prepared.source = candidate.source;
  prepared.mime_type = candidate.mime_type;
  prepared.hash = std::move(hash);
  prepared.thumb_key = std::move(written->thumb_key);
  prepared.file_path = std::move(written->file_path);
  return prepared;
}

Status persist_artwork_on_connection(sqlite::Database& db, const ArtworkPersistPlan& plan) {
  const PreparedArtworkIo& io = plan.io;
  auto artwork_id = resolve_artwork_id_on_connection(db, io.existing_artwork_id, io.source,
                                                     io.mime_type, io.dimensions, io.file_path,
                                                     io.hash);
  if (!artwork_id) return std::move(artwork_id).error();
  auto updated = db.execute(
      "UPDATE albums SET artwork_id = ?2, cover_art_thumb_hash = ?3, cover_art_url = NULL, "
      "updated_at = ?4 WHERE id = ?1 AND artwork_id IS NULL",
      plan.album_id, *artwork_id, io.thumb_key, catalogue_now_text());
  if (!updated) return std::move(updated).error();
  return {};
}

}  // namespace corvane::local::artwork
