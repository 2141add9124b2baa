#include "lib/vips/image.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <string_view>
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

::vips::VOption* strict() { return VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED); }

VImage load_with(Format format, VipsBlob* blob) {
  switch (format) {
    // A truncated or damaged picture is an error, not a picture with a grey end.
    case Format::Jpeg: return VImage::jpegload_buffer(blob, strict());
    case Format::Png: return VImage::pngload_buffer(blob, strict());
    case Format::Webp: return VImage::webpload_buffer(blob, strict());
    case Format::Gif: return VImage::gifload_buffer(blob, strict());
    case Format::Bmp: return VImage::magickload_buffer(blob, strict());
    case Format::Unknown: break;
  }
  throw VError("no loader for this format");
}

// Refuses a picture whose declared size is over the pixel limit; the loader has read only the
// header at this point.
void check_pixel_count(const VImage& lazy) {
  const auto pixels = static_cast<std::uint64_t>(lazy.width()) * static_cast<std::uint64_t>(lazy.height());
  if (pixels > kMaxPixels) throw VError("image has too many pixels");
}

bool is_pixel_limit_error(const std::string& text) { return text.find("too many pixels") != std::string::npos; }

}  // namespace

Result<Image> decode(std::span<const std::uint8_t> bytes, Format format) {
  if (const char* failure = start_library()) return Error(failure, kDecodeFailedCode);
  if (format == Format::Unknown) format = detect_format(bytes);
  if (format == Format::Unknown) return Error("buffer is not in a known format", kUnknownFormatCode);
  try {
    // The blob borrows the bytes: they outlive the load because copy_memory below decodes
    // every pixel before we return.
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
        vips_blob_new(nullptr, bytes.data(), bytes.size()),
        [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    VImage lazy = load_with(format, blob.get());
    check_pixel_count(lazy);
    // Loading is lazy: only copying the pixels proves the whole image decodes.
    VImage decoded = lazy.copy_memory();
    Image image;
    image.handle_ = std::make_shared<VImage>(decoded);
    image.width_ = decoded.width();
    image.height_ = decoded.height();
    return image;
  } catch (const VError& error) {
    std::string text = error_text(error, "image decode failed");
    const char* code = is_pixel_limit_error(text) ? kTooManyPixelsCode : kDecodeFailedCode;
    return Error(std::move(text), code);
  }
}

Result<Thumbnail> make_thumbnail_jpeg(std::span<const std::uint8_t> bytes, Format format, int box,
                                      int quality) {
  if (const char* failure = start_library()) return Error(failure, kDecodeFailedCode);
  if (format == Format::Unknown) format = detect_format(bytes);
  if (format == Format::Unknown) return Error("buffer is not in a known format", kUnknownFormatCode);
  if (box <= 0) return Error("invalid image size");
  try {
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
        vips_blob_new(nullptr, bytes.data(), bytes.size()),
        [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    check_pixel_count(load_with(format, blob.get()));
    // thumbnail_buffer picks its loader from the content: the format check above keeps it to
    // the five accepted loaders, and lets JPEG and WebP shrink while they load.
    VImage scaled = VImage::thumbnail_buffer(blob.get(), box, VImage::option()->set("height", box)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    if (scaled.has_alpha()) scaled = scaled.extract_band(0, VImage::option()->set("n", scaled.bands() - 1));
    if (scaled.interpretation() != VIPS_INTERPRETATION_sRGB || scaled.bands() != 3) {
      scaled = scaled.colourspace(VIPS_INTERPRETATION_sRGB);
      if (scaled.bands() > 3) scaled = scaled.extract_band(0, VImage::option()->set("n", 3));
    }
    if (scaled.format() != VIPS_FORMAT_UCHAR) scaled = scaled.cast(VIPS_FORMAT_UCHAR);
    VipsBlob* encoded =
        scaled.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
    std::size_t length = 0;
    const auto* begin = static_cast<const std::uint8_t*>(vips_blob_get(encoded, &length));
    Thumbnail out;
    out.jpeg.assign(begin, begin + length);
    out.width = scaled.width();
    out.height = scaled.height();
    vips_area_unref(VIPS_AREA(encoded));
    return out;
  } catch (const VError& error) {
    std::string text = error_text(error, "thumbnail failed");
    const char* code = is_pixel_limit_error(text) ? kTooManyPixelsCode : kDecodeFailedCode;
    return Error(std::move(text), code);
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

Result<std::vector<std::uint8_t>> encode_gradient_image(int width, int height, int bands, Format format) {
  if (const char* failure = start_library()) return Error(failure);
  if (width <= 0 || height <= 0 || bands <= 0 || bands > 4) return Error("invalid image size");
  try {
    VImage x = VImage::xyz(width, height)[0];
    VImage y = VImage::xyz(width, height)[1];
    std::vector<VImage> channels;
    for (int band = 0; band < bands; ++band) {
      VImage channel = (band % 2 == 0 ? x * (255.0 / width) : y * (255.0 / height)) + band * 40.0;
      channels.push_back(channel.cast(VIPS_FORMAT_UCHAR));
    }
    VImage image = VImage::bandjoin(channels);
    image = image.copy(VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB
                                                                         : VIPS_INTERPRETATION_B_W));
    VipsBlob* encoded = nullptr;
    switch (format) {
      case Format::Jpeg: encoded = image.jpegsave_buffer(VImage::option()->set("Q", 90)); break;
      case Format::Png: encoded = image.pngsave_buffer(); break;
      case Format::Webp: encoded = image.webpsave_buffer(); break;
      case Format::Gif: encoded = image.gifsave_buffer(); break;
      case Format::Bmp:
      case Format::Unknown: return Error("no encoder for this format");
    }
    std::size_t length = 0;
    const auto* begin = static_cast<const std::uint8_t*>(vips_blob_get(encoded, &length));
    std::vector<std::uint8_t> out(begin, begin + length);
    vips_area_unref(VIPS_AREA(encoded));
    return out;
  } catch (const VError& error) {
    return Error(error_text(error, "image encode failed"));
  }
}

}  // namespace corvane::vips
