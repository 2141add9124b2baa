#pragma once
// Where the streaming folder scanner puts the covers it finds: the program's full-size cover
// cache, installed by the program that owns it. Until one is installed no cover is stored and
// every cover key stays absent; the track records are produced all the same.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::scanner {

struct CoverStore {
  // Stores picture bytes of the given MIME type; the cover key, or nothing when refused.
  std::function<std::optional<std::string>(std::span<const std::uint8_t> bytes, std::string_view mime_type)> save_cover;
  // Reads an image file and stores it; the cover key, or nothing.
  std::function<std::optional<std::string>(const std::filesystem::path& image)> ingest_file;
};

void install_cover_store(CoverStore store);
std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes, std::string_view mime_type);
std::optional<std::string> ingest_cover_file(const std::filesystem::path& image);

}  // namespace corvane::scanner
