#pragma once
// The scan's tag-warning session: the first warning of each class is logged in full, later
// ones are only counted, and one summary line per class is logged when the scan ends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::local::scanner::warn_session {

struct WarnBucket {
  std::string first_path;
  std::string first_detail;
  std::uint32_t count = 0;
  bool logged = false;
};

// The buckets of one program's scans, by warning class. The scan's ScanSession holds one; the
// tag and artwork readers are handed it and record from their own threads. A warning raised
// between two scans joins the buckets too: it is logged in full only when it is the first of
// its class since the last summary or reset.
struct WarnSession {
  PoisonMutex<std::map<std::string, WarnBucket>> buckets;
};

// "tag_reader_tag_parse" for tag-reader warnings about MP4 item lists or ID3 tags.
std::optional<std::string_view> tag_reader_warn_class(std::string_view warning);
void record_scan_tag_warn(WarnSession& session, std::string_view warn_class,
                          std::optional<std::string_view> path, std::string_view message);
void reset_scan_tag_warn_session(WarnSession& session);
// Logs one summary line per class and empties the session.
void flush_scan_tag_warn_summaries(WarnSession& session);

// A copy of the session's buckets (for the scan report and tests).
std::map<std::string, WarnBucket> scan_tag_warn_snapshot(WarnSession& session);

}  // namespace corvane::local::scanner::warn_session
