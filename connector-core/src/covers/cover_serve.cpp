#include "covers/cover_serve.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/fs.hpp"
#include "corvane-local/artwork/album_cover_rows.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_catalog.hpp"
#include "covers/thumb_cache.hpp"
#include "lib/taglib/pictures.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "logging/logging.hpp"

namespace corvane::cover_serve {
namespace {

bool is_thumb_key_shape(std::string_view text) { return thumb_cache::is_valid_thumb_key(text); }

bool is_usable_cover(std::string_view bytes) {
  return !bytes.empty() && !cover_cache::is_poison_cover_bytes(bytes::as_bytes(bytes));
}

std::optional<std::string> hash_by_thumb_key(std::string_view key) {
  auto db = cover_catalog::open_read_before_gate();
  if (!db) return std::nullopt;
  auto hash = local::album_cover_rows::artwork_hash_for_thumb_key(*db, key);
  if (!hash || !hash->has_value()) return std::nullopt;
  return std::move(**hash);
}

std::optional<std::string> hash_by_row_ids(local_core_adapter::LocalCoreHandle& core, std::string_view reference) {
  auto db = cover_catalog::open_read(core);
  if (!db) return std::nullopt;
  const std::string ref(reference);
  namespace cover_rows = local::album_cover_rows;
  auto by_artwork = cover_rows::artwork_hash_for_artwork_id_text(*db, ref);
  if (by_artwork && by_artwork->has_value()) return std::move(**by_artwork);
  auto by_album = cover_rows::artwork_hash_for_album_id_text(*db, ref);
  if (by_album && by_album->has_value()) return std::move(**by_album);
  // Asked apart from the row id: a catalogue without stable ids still resolves album ids.
  auto by_stable_id = cover_rows::artwork_hash_for_album_stable_id(*db, ref);
  if (by_stable_id && by_stable_id->has_value()) return std::move(**by_stable_id);
  return std::nullopt;
}

std::string mime_for_extension(std::string_view extension_with_dot) {
  const std::string extension = ascii::lower(extension_with_dot);
  if (extension == ".webp") return "image/webp";
  if (extension == ".png") return "image/png";
  return "image/jpeg";
}

}  // namespace

std::string artwork_bytes_json(const MimeBytes& artwork) {
  nlohmann::ordered_json reply;
  reply["mime"] = artwork.mime;
  reply["dataBase64"] = base64::encode(artwork.bytes);
  return reply.dump();
}

std::optional<std::string> resolve_cover_artwork_hash(local_core_adapter::LocalCoreHandle& core,
                                                      std::string_view reference) {
  const std::string_view ref = ascii::trim(reference);
  if (ref.empty()) return std::nullopt;
  if (cover_cache::is_lower_hex_hash(ref)) return std::string(ref);
  if (is_thumb_key_shape(ref)) {
    if (auto hash = hash_by_thumb_key(ref)) return hash;
  }
  return hash_by_row_ids(core, ref);
}

std::optional<CoverBytes> load_cover_bytes_for_ref(local_core_adapter::LocalCoreHandle& core,
                                                   std::string_view reference, bool thumbnail) {
  const std::string_view ref = ascii::trim(reference);
  if (ref.empty()) return std::nullopt;
  if (!thumbnail) {
    auto hash = resolve_cover_artwork_hash(core, ref);
    if (!hash) return std::nullopt;
    return load_full_cover_bytes(core, *hash);
  }
  if (is_thumb_key_shape(ref)) {
    auto bytes = thumb_cache::thumb_path_serve_bytes(thumb_cache::thumb_path_for_key(ref));
    if (!bytes) return std::nullopt;
    return CoverBytes{std::move(*bytes), "jpg"};
  }
  auto hash = resolve_cover_artwork_hash(core, ref);
  if (!hash) return std::nullopt;
  auto hit = thumb_cache::read_thumbnail_for_cover_with_hit(core, *hash);
  if (!hit) return std::nullopt;
  return CoverBytes{std::move(hit->first), "jpg"};
}

std::optional<CoverBytes> load_full_cover_bytes(local_core_adapter::LocalCoreHandle& core, std::string_view hash_text) {
  const std::string hash = ascii::lower(ascii::trim(hash_text));
  if (auto cached = cover_cache::read_cover(hash)) return CoverBytes{std::move(cached->bytes), cached->extension};
  if (auto engine = read_local_core_artwork_bytes(hash)) {
    std::string extension = engine->mime == "image/png" ? "png" : engine->mime == "image/webp" ? "webp" : "jpg";
    return CoverBytes{std::move(engine->bytes), std::move(extension)};
  }
  auto key = thumb_cache::lookup_thumb_key_for_artwork_hash(core, hash);
  if (key && thumb_cache::is_valid_thumb_key(*key)) {
    if (auto bytes = fs::read_file(thumb_cache::thumb_path_for_key(*key))) {
      CORVANE_LOG_INFO(kTarget, "[cover_serve] full-res miss — serving thumb bytes hash={}…", hash.substr(0, 16));
      return CoverBytes{std::move(*bytes), "jpg"};
    }
  }
  return std::nullopt;
}

std::optional<MimeBytes> read_local_core_artwork_bytes(std::string_view hash_text) {
  const std::string hash = ascii::lower(ascii::trim(hash_text));
  if (!cover_cache::is_lower_hex_hash(hash)) return std::nullopt;
  const auto folder = local_core_adapter::local_core_artwork_dir();
  for (const auto& [extension, mime] : {std::pair<std::string_view, std::string_view>{"jpg", "image/jpeg"},
                                        {"jpeg", "image/jpeg"},
                                        {"png", "image/png"},
                                        {"webp", "image/webp"}}) {
    auto bytes = fs::read_file(folder / (hash + "." + std::string(extension)));
    if (bytes && !bytes->empty()) return MimeBytes{std::move(*bytes), std::string(mime)};
  }
  return std::nullopt;
}

Result<MimeBytes> read_cover_file_path(std::string_view path_text) {
  const std::filesystem::path path{std::string(ascii::trim(path_text))};
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return Error("cover file not found: " + std::string(path_text));
  const auto size = std::filesystem::file_size(path, error);
  if (!error && size > kMaxUserCoverBytes) {
    return Error("cover file is too large (" + std::to_string(size) + " bytes; at most " +
                 std::to_string(kMaxUserCoverBytes) + ")");
  }
  auto bytes = fs::read_file(path, kMaxUserCoverBytes);
  if (!bytes) return Error("read cover file: " + bytes.error().message);
  if (bytes->empty()) return Error("cover file is empty");
  return MimeBytes{std::move(*bytes), mime_for_extension(path.extension().string())};
}

Result<MimeBytes> decode_cover_bytes_b64(std::string_view text, std::optional<std::string_view> mime_type) {
  const std::string_view trimmed = ascii::trim(text);
  if (trimmed.size() / 4 * 3 > kMaxUserCoverBytes + 3) {
    return Error("cover bytes are too large (at most " + std::to_string(kMaxUserCoverBytes) + " bytes)");
  }
  auto bytes = base64::decode(trimmed);
  if (!bytes) return Error("cover base64 decode: " + bytes.error().message);
  if (bytes->empty()) return Error("cover bytes are empty");
  std::string mime = "image/jpeg";
  if (mime_type && !ascii::trim(*mime_type).empty()) mime = std::string(ascii::trim(*mime_type));
  return MimeBytes{std::move(*bytes), std::move(mime)};
}

std::optional<std::string> read_cover_art_blocking(local_core_adapter::LocalCoreHandle& core,
                                                   std::string_view reference, bool prefer_thumb) {
  auto cover = load_cover_bytes_for_ref(core, reference, prefer_thumb);
  if (!cover) return std::nullopt;
  std::string mime = "application/octet-stream";
  if (prefer_thumb || cover->extension == "jpg" || cover->extension == "jpeg") {
    mime = "image/jpeg";
  } else if (cover->extension == "png") {
    mime = "image/png";
  } else if (cover->extension == "webp") {
    mime = "image/webp";
  }
  nlohmann::ordered_json reply;
  reply["data"] = base64::encode(cover->bytes);
  reply["mime_type"] = mime;
  return reply.dump();
}

std::optional<std::string> recover_folder_cover_bytes(const std::filesystem::path& folder) {
  auto found = local::artwork::folder_sidecar::find_best_sidecar_in_dir(folder);
  if (!found) return std::nullopt;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(*found, error);
  // A sidecar linked to a file outside the library folders is never read.
  if (error || !local_library::playback_jail::path_under_roots(resolved, local_library::playback_jail::canonical_source_roots())) {
    CORVANE_LOG_WARN(kTarget, "[cover_serve] sidecar resolves outside the library folders: {}", found->string());
    return std::nullopt;
  }
  auto bytes = fs::read_file(resolved);
  if (!bytes || !is_usable_cover(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> recover_embedded_cover_bytes(const std::filesystem::path& audio_path) {
  auto tags = taglib::read_tag_pictures(audio_path);
  if (!tags || tags->empty()) return std::nullopt;
  const taglib::TagPictures& pictures = tags->front();
  if (pictures.empty()) return std::nullopt;
  const taglib::Picture* chosen = &pictures.front();
  for (const auto& picture : pictures) {
    if (picture.type == 3) {
      chosen = &picture;
      break;
    }
  }
  std::string bytes(chosen->data.begin(), chosen->data.end());
  if (!is_usable_cover(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace corvane::cover_serve
