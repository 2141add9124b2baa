#pragma once
// Fetching a cover image from a web address. The address comes from the page or from an
// enrichment source, so the fetch is fenced: https only, never to this computer or a private
// network (redirects included), a byte cap, a time limit and an image content type.
// Blocking: callers run it on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::cover_download {

inline constexpr std::size_t kMaxCoverBytes = 20u * 1024 * 1024;
inline constexpr int kMaxRedirects = 5;

struct DownloadedCover {
  std::string bytes;
  std::string mime;
};

// Whether a web address may be fetched as a cover; the refusal names why.
Status check_cover_url(std::string_view url);
Result<DownloadedCover> download_cover_image(std::string_view url);
// The same with a smaller byte cap.
Result<DownloadedCover> download_cover_image(std::string_view url, std::size_t max_bytes);
// The same; kept as its own name for callers on plain threads (the background service).
Result<DownloadedCover> download_cover_image_blocking(std::string_view url);

// Tests only: lets plain http to exactly this origin ("http://127.0.0.1:PORT") through, so a
// local fake cover host can stand in for the web.
void allow_test_origin(std::optional<std::string> origin);

}  // namespace corvane::cover_download
