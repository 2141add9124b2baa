#include "audio/dsd_demuxer.hpp"

#include <cstddef>

namespace corvane::dsd_demuxer {
namespace {

// ASCII folding is enough: no non-ASCII character lower-cases to one of the suffix letters.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const std::size_t start = text.size() - lower_suffix.size();
  for (std::size_t i = 0; i < lower_suffix.size(); ++i) {
    char c = text[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_dsd_path_str(std::string_view path) {
  return ends_with_ignoring_ascii_case(path, ".dsf") ||
         ends_with_ignoring_ascii_case(path, ".dff") ||
         ends_with_ignoring_ascii_case(path, ".dsdiff");
}

}  // namespace corvane::dsd_demuxer
