#pragma once
// The one wrapper over libvips: decode image bytes, scale to a size and encode as JPEG.
// Nothing outside this folder includes libvips headers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::vips {

enum class Format { Unknown, Jpeg, Png, Webp, Gif };

// A decoded image (its pixels are in memory).
class Image {
 public:
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  friend Result<Image> decode(std::span<const std::uint8_t>, Format);
  friend Result<std::vector<std::uint8_t>> encode_jpeg_resized(const Image&, int, int, int);
  std::shared_ptr<void> handle_;
  int width_ = 0;
  int height_ = 0;
};

// Error codes of decode: no loader recognises the bytes / the loader failed.
inline constexpr const char* kUnknownFormatCode = "vips_unknown_format";
inline constexpr const char* kDecodeFailedCode = "vips_decode_failed";

// Decodes with the given format's loader, or with the loader libvips picks from the content
// for Format::Unknown.
Result<Image> decode(std::span<const std::uint8_t> bytes, Format format);
// Resizes to exactly width x height and encodes as JPEG at `quality` (1 to 100).
Result<std::vector<std::uint8_t>> encode_jpeg_resized(const Image& image, int width, int height,
                                                      int quality);

}  // namespace corvane::vips
