#pragma once
// Where the streaming folder scanner puts the covers it finds: the cover cache of the program
// that runs the scan, handed to the scan by its caller. The track records are produced all the
// same when the store keeps nothing; their cover keys then stay absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::folder_scanner {

// Called on the scan's metadata workers, several at once; may block on file I/O.
class CoverStore {
 public:
  virtual ~CoverStore() = default;
  // Stores picture bytes of the given MIME type; the cover key, or nothing when refused.
  virtual std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes,
                                                std::string_view mime_type) const = 0;
  // Reads an image file and stores it; the cover key, or nothing.
  virtual std::optional<std::string> ingest_file(const std::filesystem::path& image) const = 0;
};

// The program's cover cache: the keys it answers are the ones the cover reads and the proxy
// serve covers by.
class CoverCacheStore final : public CoverStore {
 public:
  std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes, std::string_view mime_type) const override;
  std::optional<std::string> ingest_file(const std::filesystem::path& image) const override;
};

// Keeps no cover: every cover key stays absent.
class NoCoverStore final : public CoverStore {
 public:
  std::optional<std::string> save_cover(std::span<const std::uint8_t>, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> ingest_file(const std::filesystem::path&) const override { return std::nullopt; }
};

}  // namespace corvane::folder_scanner
