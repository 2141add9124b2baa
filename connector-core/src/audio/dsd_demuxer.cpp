#include "audio/dsd_demuxer.hpp"

#include "common/ascii.hpp"

namespace corvane::dsd_demuxer {

// ASCII folding is enough: no non-ASCII character lower-cases to one of the suffix letters.
bool is_dsd_path_str(std::string_view path) {
  return ascii::iends_with(path, ".dsf") || ascii::iends_with(path, ".dff") || ascii::iends_with(path, ".dsdiff");
}

}  // namespace corvane::dsd_demuxer
