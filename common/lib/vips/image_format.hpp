#pragma once
// Which of the accepted image formats a buffer holds, told from its first bytes alone: the
// check every cover path makes before handing bytes to a decoder or to a player. Needs no
// libvips, so callers that only sniff do not pull it in.

#include <cstdint>
#include <span>

namespace corvane::vips {

enum class Format { Unknown, Jpeg, Png, Webp, Gif, Bmp };

// The format the content shows, among the five accepted ones; Unknown for anything else.
Format detect_format(std::span<const std::uint8_t> bytes);

}  // namespace corvane::vips
