#pragma once
// The one wrapper over libvips: decode image bytes, scale to a size and encode as JPEG.
// Nothing outside this folder includes libvips headers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib/vips/image_format.hpp"

namespace corvane::vips {

// Images with more pixels than this are refused before their pixels are decoded: a small file
// can declare a picture that would take gigabytes.
inline constexpr std::uint64_t kMaxPixels = 50'000'000;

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
inline constexpr const char* kTooManyPixelsCode = "vips_too_many_pixels";

// Decodes with the given format's loader, or for Format::Unknown with the loader of the
// format the content shows. Only the JPEG, PNG, WebP, GIF and BMP loaders are ever used.
Result<Image> decode(std::span<const std::uint8_t> bytes, Format format);
// Resizes to exactly width x height and encodes as JPEG at `quality` (1 to 100).
Result<std::vector<std::uint8_t>> encode_jpeg_resized(const Image& image, int width, int height,
                                                      int quality);


struct Thumbnail {
  std::vector<std::uint8_t> jpeg;
  int width = 0;
  int height = 0;
};
// Fits the image into a box x box square (enlarging small ones), drops any alpha channel
// without compositing, and encodes three-component JPEG at `quality` without metadata.
// Shrinks while loading where the format allows it. `format` Unknown detects it.
Result<Thumbnail> make_thumbnail_jpeg(std::span<const std::uint8_t> bytes, Format format, int box,
                                      int quality);


// A picture of width x height with `bands` channels (1 grey, 3 colour, 4 colour with alpha),
// filled with a gradient, encoded in `format` (JPEG, PNG, WebP or GIF). Makes real images for
// fixtures and benchmarks.
Result<std::vector<std::uint8_t>> encode_gradient_image(int width, int height, int bands, Format format);

}  // namespace corvane::vips
