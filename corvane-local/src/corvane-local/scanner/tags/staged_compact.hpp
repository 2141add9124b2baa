#pragma once
// Staged tags read straight from the compact form the encoder writes, without building a JSON
// document: materialisation reads every staged row of a library once.

#include <optional>
#include <string_view>

#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

// The tags when `json_text` is exactly in the encoder's form (all keys in record order, no
// spaces, numbers that fit their fields, well-formed UTF-8); nothing for any other text, which
// the general reader then reads, accepts or rejects as it always has. Whatever this accepts,
// the general reader reads to the same tags.
std::optional<TrackTags> decode_compact_staged_tags(std::string_view json_text);

}  // namespace corvane::local::scanner::tags
