#include "local_library/folder_scanner/cover_store.hpp"

#include "covers/cover_cache.hpp"

namespace corvane::folder_scanner {

std::optional<std::string> CoverCacheStore::save_cover(std::span<const std::uint8_t> bytes,
                                                       std::string_view mime_type) const {
  return cover_cache::save_cover(bytes, mime_type);
}

std::optional<std::string> CoverCacheStore::ingest_file(const std::filesystem::path& image) const {
  return cover_cache::ingest_file(image);
}

}  // namespace corvane::folder_scanner
