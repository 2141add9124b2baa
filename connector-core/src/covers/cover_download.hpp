#pragma once
// Fetching a cover image from a web address. The address comes from the page or from an
// enrichment source, so the fetch is fenced: http or https, never to this computer or a private
// network (judged at each connection, redirects included), a byte cap, a time limit and an
// image content type.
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

// What a fetch lets through beside the web's public hosts: for a test, exactly one origin
// ("http://127.0.0.1:PORT"), so that a local fake cover host can stand in for the web. A
// program fetches with none.
struct CoverFetchFence {
  std::optional<std::string> test_origin;
};

// Whether a web address may be fetched as a cover; the refusal names why.
Status check_cover_url(std::string_view url);
Status check_cover_url(std::string_view url, const CoverFetchFence& fence);
Result<DownloadedCover> download_cover_image(std::string_view url);
// The same with a smaller byte cap, through `fence`.
Result<DownloadedCover> download_cover_image(std::string_view url, std::size_t max_bytes,
                                             const CoverFetchFence& fence);
// The same; kept as its own name for callers on plain threads (the background service).
Result<DownloadedCover> download_cover_image_blocking(std::string_view url);

}  // namespace corvane::cover_download
