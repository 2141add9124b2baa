#include "lib/vips/image.hpp"

#include <vips/vips8>

#include <cstdlib>
#include <memory>

namespace corvane::vips {
namespace {

using ::vips::VError;
using ::vips::VImage;

// libvips must be started once per process before any image call.
const char* start_library() {
  static const char* failure = [] () -> const char* {
    if (VIPS_INIT("corvane") != 0) return "image library failed to start";
    // The operation cache would keep decoded covers alive and can match a new buffer that
    // reuses an old one's address.
    vips_cache_set_max(0);
    return nullptr;
  }();
  return failure;
}

std::string error_text(const VError& error, const char* fallback) {
  std::string text = error.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text.empty() ? std::string(fallback) : text;
}

VImage load_with(Format format, VipsBlob* blob) {
  switch (format) {
    case Format::Jpeg: return VImage::jpegload_buffer(blob);
    case Format::Png: return VImage::pngload_buffer(blob);
    case Format::Webp: return VImage::webpload_buffer(blob);
    case Format::Gif: return VImage::gifload_buffer(blob);
    case Format::Unknown: break;
  }
  return VImage::new_from_buffer(vips_blob_get(blob, nullptr), VIPS_AREA(blob)->length, "");
}

}  // namespace

Result<Image> decode(std::span<const std::uint8_t> bytes, Format format) {
  if (const char* failure = start_library()) return Error(failure, kDecodeFailedCode);
  if (format == Format::Unknown &&
      (bytes.empty() || vips_foreign_find_load_buffer(bytes.data(), bytes.size()) == nullptr)) {
    vips_error_clear();
    return Error("buffer is not in a known format", kUnknownFormatCode);
  }
  try {
    // The blob borrows the bytes: they outlive the load because copy_memory below decodes
    // every pixel before we return.
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
        vips_blob_new(nullptr, bytes.data(), bytes.size()),
        [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    VImage lazy = load_with(format, blob.get());
    // Loading is lazy: only copying the pixels proves the whole image decodes.
    VImage decoded = lazy.copy_memory();
    Image image;
    image.handle_ = std::make_shared<VImage>(decoded);
    image.width_ = decoded.width();
    image.height_ = decoded.height();
    return image;
  } catch (const VError& error) {
    return Error(error_text(error, "image decode failed"), kDecodeFailedCode);
  }
}

Result<std::vector<std::uint8_t>> encode_jpeg_resized(const Image& image, int width, int height,
                                                      int quality) {
  if (const char* failure = start_library()) return Error(failure);
  const auto* in = static_cast<const VImage*>(image.handle_.get());
  if (in == nullptr || image.width_ <= 0 || image.height_ <= 0 || width <= 0 || height <= 0) {
    return Error("invalid image size");
  }
  try {
    VImage scaled = *in;
    if (width != image.width_ || height != image.height_) {
      const double horizontal = static_cast<double>(width) / image.width_;
      const double vertical = static_cast<double>(height) / image.height_;
      scaled = in->resize(horizontal, VImage::option()->set("vscale", vertical));
    }
    VipsBlob* encoded = scaled.jpegsave_buffer(VImage::option()->set("Q", quality));
    std::size_t length = 0;
    const auto* begin = static_cast<const std::uint8_t*>(vips_blob_get(encoded, &length));
    std::vector<std::uint8_t> out(begin, begin + length);
    vips_area_unref(VIPS_AREA(encoded));
    return out;
  } catch (const VError& error) {
    return Error(error_text(error, "jpeg encode failed"));
  }
}

}  // namespace corvane::vips
