#pragma once
// The scan's tag-warning session: the first warning of each class is logged in full, later
// ones are only counted, and one summary line per class is logged when the scan ends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::local::scanner::warn_session {

struct WarnBucket {
  std::string first_path;
  std::string first_detail;
  std::uint32_t count = 0;
  bool logged = false;
};

// "tag_reader_tag_parse" for tag-reader warnings about MP4 item lists or ID3 tags.
std::optional<std::string_view> tag_reader_warn_class(std::string_view warning);
void record_scan_tag_warn(std::string_view warn_class, std::optional<std::string_view> path,
                          std::string_view message);
void reset_scan_tag_warn_session();
void flush_scan_tag_warn_summaries();

// A copy of the session's buckets (for the scan report and tests).
std::map<std::string, WarnBucket> scan_tag_warn_snapshot();

}  // namespace corvane::local::scanner::warn_session
