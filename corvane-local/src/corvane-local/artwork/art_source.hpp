#pragma once
// Where the covers of albums with present tracks come from, for the scan report.

#include <cstdint>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork::art_source {

struct ArtSourceSplit {
  std::uint64_t embedded = 0;
  std::uint64_t sidecar = 0;
  // No local artwork but a cloud cover URL.
  std::uint64_t mirror = 0;
  std::uint64_t none = 0;
};

Result<ArtSourceSplit> count_art_source_split(const LocalLibrary& engine);

}  // namespace corvane::local::artwork::art_source
