#include "corvane-local/scanner/walk_file_art.hpp"

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner::walk_file_art {
namespace {

constexpr std::string_view kTarget = "corvane_local::scanner::walk_file_art";

bool is_blank(const std::optional<std::string>& text) {
  return !text || icu::trim_white_space(*text).empty();
}

}  // namespace

Status persist_walk_file_artwork_on_connection(sqlite::Database& db, std::int64_t file_id,
                                               const artwork::PreparedArtworkIo& io) {
  if (is_blank(io.file_path)) {
    tracing::emit(tracing::Level::Warn, kTarget,
                  "walk artwork missing path — crediting file with no-art", {{"file_id", file_id}});
    return {};
  }
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  if (io.dimensions) {
    width = io.dimensions->width;
    height = io.dimensions->height;
  }
  auto written = db.execute(
      "INSERT INTO walk_file_artwork(file_id, source, mime_type, hash, dimensions_w, "
      "dimensions_h, thumb_key, artwork_file_path, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(file_id) DO UPDATE SET source = excluded.source, "
      "mime_type = excluded.mime_type, hash = excluded.hash, "
      "dimensions_w = excluded.dimensions_w, dimensions_h = excluded.dimensions_h, "
      "thumb_key = excluded.thumb_key, artwork_file_path = excluded.artwork_file_path, "
      "created_at = excluded.created_at",
      file_id, io.source, io.mime_type, io.hash, width, height, io.thumb_key,
      std::string(icu::trim_white_space(*io.file_path)), catalogue_now_text());
  if (!written) return std::move(written).error();
  return {};
}

Result<std::optional<artwork::PreparedArtworkIo>> load_walk_file_artwork_on_connection(
    sqlite::Database& db, std::int64_t file_id) {
  auto statement = db.prepare(
      "SELECT source, mime_type, hash, dimensions_w, dimensions_h, thumb_key, artwork_file_path "
      "FROM walk_file_artwork WHERE file_id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(file_id); !bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<artwork::PreparedArtworkIo>();
  artwork::PreparedArtworkIo io;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  if (auto read = statement->read_all(io.source, io.mime_type, io.hash, width, height, io.thumb_key,
                                      io.file_path);
      !read) {
    return std::move(read).error();
  }
  if (width && height && *width > 0 && *height > 0) {
    io.dimensions = artwork::ImageDimensions{*width, *height};
  }
  return std::optional<artwork::PreparedArtworkIo>(std::move(io));
}

Status clear_walk_file_artwork_on_connection(sqlite::Database& db, std::int64_t file_id) {
  auto deleted = db.execute("DELETE FROM walk_file_artwork WHERE file_id = ?1", file_id);
  if (!deleted) return std::move(deleted).error();
  return {};
}

Result<bool> apply_walk_file_artwork_to_album_on_connection(sqlite::Database& db,
                                                            std::int64_t file_id,
                                                            std::int64_t album_id) {
  auto lacks_artwork =
      db.query_one<bool>("SELECT artwork_id IS NULL FROM albums WHERE id = ?1", album_id);
  if (!lacks_artwork) return std::move(lacks_artwork).error();
  if (!*lacks_artwork) return false;
  auto parked = load_walk_file_artwork_on_connection(db, file_id);
  if (!parked) return std::move(parked).error();
  if (!parked->has_value()) return false;
  if (is_blank((*parked)->file_path)) {
    tracing::emit(tracing::Level::Warn, kTarget,
                  "walk artwork row has no path — applying no-art, not skipping file",
                  {{"file_id", file_id}, {"album_id", album_id}});
    if (auto cleared = clear_walk_file_artwork_on_connection(db, file_id); !cleared) {
      return std::move(cleared).error();
    }
    return false;
  }
  const artwork::ArtworkPersistPlan plan{std::move(**parked), album_id};
  if (auto persisted = artwork::persist_artwork_on_connection(db, plan); !persisted) {
    return std::move(persisted).error();
  }
  if (auto cleared = clear_walk_file_artwork_on_connection(db, file_id); !cleared) {
    return std::move(cleared).error();
  }
  return true;
}

}  // namespace corvane::local::scanner::walk_file_art
