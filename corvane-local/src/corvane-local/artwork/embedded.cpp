#include "corvane-local/artwork/embedded.hpp"

#include <algorithm>
#include <exception>

#include "common/ascii.hpp"
#include "common/tracing.hpp"
#include "corvane-local/artwork/tag_picture_scan.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"
#include "corvane-local/scanner/warn_session.hpp"

namespace corvane::local::artwork {
namespace {

constexpr std::string_view kEmbeddedTarget = "corvane_local::artwork";
constexpr std::string_view kParseWarnClass = "embedded_artwork_parse";
constexpr int kFrontCover = 3;

// Icons, people and logos never stand in for a cover.
bool is_excluded_picture_type(int type) {
  return type == 1 || type == 2 || (type >= 7 && type <= 12) || type == 19 || type == 20;
}

bool is_dsd_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return ascii::iequals(extension, ".dsf") || ascii::iequals(extension, ".dff") || ascii::iequals(extension, ".dsd");
}

}  // namespace

std::optional<ArtworkCandidate> normalize_embedded_candidate(std::string_view mime_type,
                                                             std::span<const std::uint8_t> bytes) {
  auto capped = normalize_artwork_bytes_for_harvest(bytes);
  if (!capped) return std::nullopt;
  const bool reencoded = capped->size() < bytes.size();
  return ArtworkCandidate{std::string(kSourceEmbedded),
                          reencoded ? std::string("image/jpeg") : std::string(mime_type),
                          std::move(*capped)};
}

std::optional<ArtworkCandidate> cover_picture_from_tag_pictures(
    const std::vector<taglib::Picture>& pictures) {
  auto chosen = std::find_if(pictures.begin(), pictures.end(),
                             [](const taglib::Picture& p) { return p.type == kFrontCover; });
  if (chosen == pictures.end()) {
    chosen = std::find_if(pictures.begin(), pictures.end(), [](const taglib::Picture& p) {
      return !is_excluded_picture_type(p.type);
    });
  }
  if (chosen == pictures.end() || chosen->mime_type.empty()) return std::nullopt;
  return normalize_embedded_candidate(chosen->mime_type, chosen->data);
}

Result<std::optional<ArtworkCandidate>> embedded_artwork(const std::filesystem::path& path,
                                                         scanner::warn_session::WarnSession& warnings) {
  // Most files hold no picture: a look at their tag headers says so without the full reader
  // (and a file that starts with a FLAC or ID3 marker holds no DSD metadata either).
  if (front_tags_hold_no_picture(path)) return std::optional<ArtworkCandidate>();
  if (auto picture = scanner::dsd_metadata::embedded_picture_for_path(path)) {
    return normalize_embedded_candidate(picture->mime_type, picture->bytes);
  }
  const std::string path_text = path.string();
  auto tags = taglib::read_tag_pictures(path);
  if (!tags) {
    if (tags.error().code == taglib::kPanicCode) {
      scanner::warn_session::record_scan_tag_warn(
          warnings, kParseWarnClass, path_text,
          "tag reader crashed while reading embedded artwork; file skipped");
    } else if (is_dsd_extension(path)) {
      tracing::emit(tracing::Level::Info, kEmbeddedTarget,
                    "tag reader does not probe DSD files — folder art will be used",
                    {{"path", path_text}, {"error", tags.error().message}});
    } else {
      scanner::warn_session::record_scan_tag_warn(
          warnings, kParseWarnClass, path_text,
          "embedded artwork tag parse failed: " + tags.error().message);
    }
    return std::optional<ArtworkCandidate>();
  }
  try {
    for (const taglib::TagPictures& pictures : *tags) {
      if (auto candidate = cover_picture_from_tag_pictures(pictures)) return candidate;
    }
  } catch (const std::exception&) {
    scanner::warn_session::record_scan_tag_warn(
        warnings, kParseWarnClass, path_text, "walking embedded pictures crashed; file skipped");
  } catch (...) {
    scanner::warn_session::record_scan_tag_warn(
        warnings, kParseWarnClass, path_text, "walking embedded pictures crashed; file skipped");
  }
  return std::optional<ArtworkCandidate>();
}

bool embedded_artwork_available(const std::filesystem::path& path,
                                scanner::warn_session::WarnSession& warnings) {
  if (scanner::dsd_metadata::embedded_picture_for_path(path)) return true;
  auto candidate = embedded_artwork(path, warnings);
  return candidate && candidate->has_value();
}

}  // namespace corvane::local::artwork
