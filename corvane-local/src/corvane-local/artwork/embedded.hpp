#pragma once
// The front cover embedded in an audio file's tags (or in DSD metadata).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane-local/artwork/candidate.hpp"
#include "common/result.hpp"
#include "lib/taglib/pictures.hpp"

namespace corvane::local::scanner::warn_session {
struct WarnSession;
}

namespace corvane::local::artwork {

// Finding a picture never fails: tag-reader failures are recorded in `warnings` and give
// nothing.
Result<std::optional<ArtworkCandidate>> embedded_artwork(const std::filesystem::path& path,
                                                         scanner::warn_session::WarnSession& warnings);
bool embedded_artwork_available(const std::filesystem::path& path,
                                scanner::warn_session::WarnSession& warnings);
// Front cover first, else the first picture that is no icon, person or logo.
std::optional<ArtworkCandidate> cover_picture_from_tag_pictures(
    const std::vector<taglib::Picture>& pictures);
std::optional<ArtworkCandidate> normalize_embedded_candidate(std::string_view mime_type,
                                                             std::span<const std::uint8_t> bytes);

}  // namespace corvane::local::artwork
