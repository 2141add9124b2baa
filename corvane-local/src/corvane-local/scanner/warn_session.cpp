#include "corvane-local/scanner/warn_session.hpp"

#include <limits>
#include <utility>

#include "common/ascii.hpp"
#include "common/tracing.hpp"

namespace corvane::local::scanner::warn_session {
namespace {

constexpr std::string_view kTarget = "corvane_local::scan";

}  // namespace

std::optional<std::string_view> tag_reader_warn_class(std::string_view warning) {
  const std::string lower = ascii::lower(warning);
  if (lower.find("ilst") != std::string::npos || lower.find("id3") != std::string::npos) {
    return std::string_view("tag_reader_tag_parse");
  }
  return std::nullopt;
}

void record_scan_tag_warn(WarnSession& session, std::string_view warn_class,
                          std::optional<std::string_view> path, std::string_view message) {
  const std::string path_text(path.value_or(std::string_view()));
  auto locked = session.buckets.lock_checked();
  if (!locked) return;
  WarnBucket& bucket = (**locked)[std::string(warn_class)];
  if (bucket.count < std::numeric_limits<std::uint32_t>::max()) ++bucket.count;
  if (bucket.logged) {
    tracing::emit(tracing::Level::Debug, kTarget,
                  "scan tag warn suppressed (count=" + std::to_string(bucket.count) + ")",
                  {{"class", warn_class}, {"path", path_text}});
    return;
  }
  bucket.first_path = path_text;
  bucket.first_detail = std::string(message);
  bucket.logged = true;
  tracing::emit(tracing::Level::Warn, kTarget, "scan tag warn (first of session)",
                {{"class", warn_class}, {"path", path_text}, {"detail", message}});
}

void reset_scan_tag_warn_session(WarnSession& session) {
  auto locked = session.buckets.lock_checked();
  if (!locked) return;
  (*locked)->clear();
}

void flush_scan_tag_warn_summaries(WarnSession& session) {
  std::map<std::string, WarnBucket> taken;
  {
    auto locked = session.buckets.lock_checked();
    if (!locked) return;
    taken = std::exchange(**locked, {});
  }
  for (const auto& [warn_class, bucket] : taken) {
    if (bucket.count == 0) continue;
    tracing::emit(tracing::Level::Info, kTarget,
                  "[scan] tag_warn_summary class=" + warn_class + " count=" +
                      std::to_string(bucket.count) + " first_path=" + bucket.first_path,
                  {{"class", warn_class},
                   {"count", bucket.count},
                   {"first_path", bucket.first_path},
                   {"first_detail", bucket.first_detail}});
  }
}

std::map<std::string, WarnBucket> scan_tag_warn_snapshot(WarnSession& session) {
  auto locked = session.buckets.lock_checked();
  if (!locked) return {};
  return **locked;
}

}  // namespace corvane::local::scanner::warn_session
