#include "local_library/commands/cover_read_commands.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/fs.hpp"
#include "corvane-local/artwork/artwork_lookup.hpp"
#include "corvane-local/artwork/candidate.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_serve.hpp"
#include "covers/thumb_cache.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "lib/taglib/pictures.hpp"
#include "lib/vips/image.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/commands/cover_tag_size.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kCoverTarget = "corvane_connector_core::commands::cover";

constexpr std::array<std::string_view, 18> kSidecarNames = {
    "folder.jpg", "folder.png", "cover.jpg",    "cover.png",    "front.jpg",  "front.png",
    "album.jpg",  "album.png",  "albumart.jpg", "albumart.png", "thumb.jpg",  "thumb.png",
    "Folder.jpg", "Folder.png", "Cover.jpg",    "Cover.png",    "Front.jpg",  "Front.png"};
constexpr std::array<std::string_view, 6> kSidecarFolders = {"artwork", "Artwork", "art", "Art", "scans", "Scans"};
constexpr std::array<std::string_view, 3> kDsdExtensions = {"dsf", "dff", "dsd"};
constexpr std::array<std::string_view, 10> kTaggedExtensions = {"mp3", "aac", "m4a", "wav", "aif",
                                                                 "ogg", "wma", "flac", "alac", "aiff"};

std::string response(std::string_view bytes, std::string_view mime) {
  nlohmann::ordered_json reply;
  reply["data"] = base64::encode(bytes);
  reply["mime_type"] = mime;
  return reply.dump();
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view entry : list) {
    if (entry == value) return true;
  }
  return false;
}

std::string lower_extension(const stdfs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return ascii::lower(extension);
}

// Real cover scans reach several MiB; past this a file beside the music is no cover to read.
constexpr std::uintmax_t kMaxSidecarFileBytes = 20u * 1024 * 1024;

// The signature the bytes must start with to be answered as this type.
vips::Format format_of_mime(std::string_view mime) {
  const std::string lowered = ascii::lower(mime);
  if (lowered == "image/jpeg" || lowered == "image/jpg") return vips::Format::Jpeg;
  if (lowered == "image/png") return vips::Format::Png;
  if (lowered == "image/webp") return vips::Format::Webp;
  return vips::Format::Unknown;
}

bool signature_fits(std::span<const std::uint8_t> bytes, std::string_view mime) {
  const vips::Format expected = format_of_mime(mime);
  return expected != vips::Format::Unknown && vips::detect_format(bytes) == expected;
}

std::string refusal(const stdfs::path& path, std::string_view why) {
  return "cover refused: " + path.string() + " " + std::string(why);
}

// A sidecar with a known image extension, shown only when it resolves inside the allowed
// folders, is at most kMaxSidecarFileBytes, starts with an image signature (checked before the
// whole file is read) and decodes as an image; one over the scan's harvest cap is fitted into it
// as the scan's probe does. None when there is no such file; an error names the reason a file
// there was refused.
Result<std::optional<std::string>> image_file_response(const stdfs::path& path, const std::vector<stdfs::path>& roots) {
  std::error_code error;
  if (!stdfs::is_regular_file(path, error)) return std::optional<std::string>();
  const std::string extension = lower_extension(path);
  std::string_view mime;
  if (extension == "jpg" || extension == "jpeg") {
    mime = "image/jpeg";
  } else if (extension == "png") {
    mime = "image/png";
  } else if (extension == "webp") {
    mime = "image/webp";
  } else {
    return std::optional<std::string>();
  }
  const stdfs::path resolved = stdfs::canonical(path, error);
  if (error || !playback_jail::path_under_roots(resolved, roots)) {
    return Error(refusal(path, "resolves outside the library folders"));
  }
  const std::uintmax_t size = stdfs::file_size(resolved, error);
  if (error) return std::optional<std::string>();
  if (size > kMaxSidecarFileBytes) {
    return Error(refusal(path, "is too large (" + std::to_string(size) + " bytes; at most " +
                                   std::to_string(kMaxSidecarFileBytes) + ")"));
  }
  std::array<char, 12> head{};
  std::ifstream file(resolved, std::ios::binary);
  file.read(head.data(), head.size());
  const auto head_bytes = bytes::as_bytes(std::string_view(head.data(), static_cast<std::size_t>(file.gcount())));
  if (vips::detect_format(head_bytes) == vips::Format::Unknown) return Error(refusal(path, "is not an image"));
  if (!signature_fits(head_bytes, mime)) return Error(refusal(path, "is not an image of its name's type"));
  auto bytes = fs::read_file(resolved, kMaxSidecarFileBytes);
  if (!bytes || bytes->empty()) return std::optional<std::string>();
  if (auto decoded = thumb_cache::decode_image_bytes(bytes::as_bytes(*bytes)); !decoded) {
    return Error(refusal(path, "is not an image: " + decoded.error().message));
  }
  if (bytes->size() > local::artwork::kInlineHarvestCapBytes) {
    auto fitted = local::artwork::normalize_artwork_bytes_for_harvest(bytes::as_bytes(*bytes));
    if (!fitted) return Error(refusal(path, "does not fit the cover size: " + fitted.error().message));
    return std::optional<std::string>(
        response(bytes::as_text(std::span<const std::uint8_t>(*fitted)), "image/jpeg"));
  }
  return std::optional<std::string>(response(*bytes, mime));
}

// The first sidecar found by name; a refused one is passed over, and its refusal answered when
// nothing else is found. A hit is logged with the file it came from, under `found_line`.
Result<std::optional<std::string>> sidecar_in(const stdfs::path& folder, const std::vector<stdfs::path>& roots,
                                              std::string_view found_line) {
  std::optional<Error> refused;
  for (std::string_view name : kSidecarNames) {
    const stdfs::path file = folder / name;
    auto found = image_file_response(file, roots);
    if (!found) {
      if (!refused) refused = std::move(found).error();
      continue;
    }
    if (*found) {
      CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] {}: {}", found_line, file.string());
      return found;
    }
  }
  if (refused) return std::move(*refused);
  return std::optional<std::string>();
}

std::optional<std::string> embedded_picture(const stdfs::path& file, const std::string& extension) {
  if (one_of(kDsdExtensions, extension)) {
    auto picture = local::scanner::dsd_metadata::embedded_picture_for_path(file);
    if (!picture || picture->bytes.empty()) return std::nullopt;
    if (picture->bytes.size() > kMaxSidecarFileBytes || !signature_fits(picture->bytes, picture->mime_type)) {
      CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] {}: embedded picture is not a {} image", file.string(),
                        picture->mime_type);
      return std::nullopt;
    }
    CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] extracted DSD embedded art from: {}", file.string());
    return response(std::string_view(reinterpret_cast<const char*>(picture->bytes.data()), picture->bytes.size()),
                    picture->mime_type);
  }
  if (!one_of(kTaggedExtensions, extension)) return std::nullopt;
  // The tag reader reads a tag whole, as large as it says it is.
  if (const std::uint64_t declared = declared_tag_bytes(file, kMaxSidecarFileBytes); declared > kMaxSidecarFileBytes) {
    CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] {}: its tags declare {} bytes, over the cover cap; passed over",
                      file.string(), declared);
    return std::nullopt;
  }
  auto tags = taglib::read_tag_pictures(file);
  if (!tags) {
    CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] {}: {}", file.string(), tags.error().message);
    return std::nullopt;
  }
  if (tags->empty() || tags->front().empty() || tags->front().front().data.empty()) return std::nullopt;
  const taglib::Picture& picture = tags->front().front();
  const bool png = ascii::lower(picture.mime_type).find("png") != std::string::npos;
  const std::string_view mime = png ? "image/png" : "image/jpeg";
  if (picture.data.size() > kMaxSidecarFileBytes || !signature_fits(picture.data, mime)) {
    CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] {}: embedded picture is not a {} image", file.string(), mime);
    return std::nullopt;
  }
  CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] extracted embedded art from: {}", file.string());
  return response(std::string_view(reinterpret_cast<const char*>(picture.data.data()), picture.data.size()), mime);
}

// An artwork row's file is one of the engine's cover files, or a file of a library folder.
bool artwork_file_is_allowed(const stdfs::path& file) {
  std::error_code error;
  const stdfs::path resolved = stdfs::canonical(file, error);
  if (error) return false;
  std::vector<stdfs::path> roots = playback_jail::canonical_source_roots();
  for (const stdfs::path& cache : {cover_cache::cache_dir(), local_core_adapter::local_core_artwork_dir()}) {
    auto resolved_cache = stdfs::canonical(cache, error);
    if (!error) roots.push_back(std::move(resolved_cache));
  }
  return playback_jail::path_under_roots(resolved, roots);
}

}  // namespace

nlohmann::json read_cover_art_batch(local_core_adapter::LocalCoreHandle& core, const std::vector<std::string>& references,
                                    bool prefer_thumb) {
  nlohmann::json covers = nlohmann::json::array();
  for (const auto& reference : references) {
    auto cover = cover_serve::read_cover_art_blocking(core, reference, prefer_thumb);
    covers.push_back(cover ? nlohmann::json::parse(*cover) : nlohmann::json());
  }
  return covers;
}

Result<std::optional<std::string>> find_folder_cover_response(const stdfs::path& folder,
                                                              const std::vector<stdfs::path>& roots) {
  std::error_code error;
  if (!stdfs::is_directory(folder, error)) {
    CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] read_cover_art_from_path: not a directory: {}", folder.string());
    return std::optional<std::string>();
  }
  std::optional<Error> refused;
  const auto note = [&](Result<std::optional<std::string>> found) -> std::optional<std::string> {
    if (found) return std::move(*found);
    CORVANE_LOG_WARN(kCoverTarget, "[CoverCache] {}", found.error().message);
    if (!refused) refused = std::move(found).error();
    return std::nullopt;
  };
  if (auto found = note(sidecar_in(folder, roots, "found sidecar"))) return found;
  for (std::string_view sub : kSidecarFolders) {
    if (!stdfs::is_directory(folder / sub, error)) continue;
    if (auto found = note(sidecar_in(folder / sub, roots, "found sidecar in subdir"))) return found;
  }
  stdfs::directory_iterator entries(folder, error);
  if (error) return std::optional<std::string>();
  for (auto it = stdfs::begin(entries); it != stdfs::end(entries); it.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    if (auto found = embedded_picture(it->path(), lower_extension(it->path()))) return found;
  }
  if (refused) return std::move(*refused);
  CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] no cover found in: {}", folder.string());
  return std::optional<std::string>();
}

Result<std::optional<std::string>> read_cover_art_from_path(std::string_view album_path) {
  std::error_code error;
  const stdfs::path canonical = stdfs::canonical(stdfs::path(std::string(album_path)), error);
  if (error) {
    CORVANE_LOG_DEBUG(kCoverTarget, "[CoverCache] read_cover_art_from_path: not a directory: {}", album_path);
    return std::optional<std::string>();
  }
  // The page may only look into the library's own folders and the cover caches.
  std::vector<stdfs::path> roots = playback_jail::canonical_source_roots();
  for (const stdfs::path& cache : {cover_cache::cache_dir(), thumb_cache::thumbs_dir()}) {
    auto resolved = stdfs::canonical(cache, error);
    if (!error) roots.push_back(std::move(resolved));
  }
  if (!playback_jail::path_under_roots(canonical, roots)) {
    CORVANE_LOG_WARN(kCoverTarget, "[CoverCache] read_cover_art_from_path: outside the library folders: {}",
                     canonical.string());
    return std::optional<std::string>();
  }
  return find_folder_cover_response(canonical, roots);
}

Result<std::string> local_library_get_artwork_bytes(local_core_adapter::LocalCoreHandle& core,
                                                    const std::string& artwork_id) {
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  auto artwork = local::artwork::find_artwork_by_id_or_hash(*db, artwork_id);
  if (!artwork) return Error("artwork lookup failed: " + artwork.error().message);
  if (!*artwork) return Error("artwork not found: " + artwork_id);
  const std::string mime = std::move((*artwork)->mime_type);
  const std::string file_path = std::move((*artwork)->file_path);
  const std::string hash = std::move((*artwork)->hash);

  std::string bytes;
  if (!file_path.empty()) {
    if (!artwork_file_is_allowed(file_path)) {
      return Error("artwork refused: " + file_path + " resolves outside the cover cache and the library folders");
    }
    auto read = fs::read_file(file_path);
    if (!read) return Error("read artwork file failed: " + read.error().message);
    bytes = std::move(*read);
  } else if (auto engine = cover_serve::read_local_core_artwork_bytes(hash)) {
    bytes = std::move(engine->bytes);
  } else if (auto cached = cover_cache::read_cover(hash)) {
    bytes = std::move(cached->bytes);
  } else {
    return Error("artwork bytes missing for hash " + hash);
  }
  if (bytes.empty()) return Error("artwork bytes are empty");
  if (auto decoded = thumb_cache::decode_image_bytes(bytes::as_bytes(bytes)); !decoded) {
    return Error("artwork refused: the stored bytes are not an image: " + decoded.error().message);
  }
  return cover_serve::artwork_bytes_json({std::move(bytes), mime.empty() ? "application/octet-stream" : mime});
}

}  // namespace corvane::local_library::commands
