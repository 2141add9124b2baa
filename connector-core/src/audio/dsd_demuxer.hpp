#pragma once
// DSD files (DSF and DSDIFF).

#include <string_view>

namespace corvane::dsd_demuxer {

// True when the path, lower-cased, ends in ".dsf", ".dff" or ".dsdiff".
bool is_dsd_path_str(std::string_view path);

}  // namespace corvane::dsd_demuxer
