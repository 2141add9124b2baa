#include "diagnostics/diagnostics_export_tails.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/log_files.hpp"
#include "support/log_test_support.hpp"

namespace corvane::diagnostics_export {
namespace {

using namespace std::chrono_literals;
using log_test::ScopedEnv;
using log_test::TempDirTest;
using log_test::write_text;

// A fixed reading moment: 2026-06-01T12:00:00Z.
const Instant kNow = Instant{std::chrono::seconds(1'780'315'200)};
const Instant kCutoff = retention_cutoff(kNow);

// A connector log line exactly as the logger writes it, stamped at `at`.
std::string connector_line(std::string_view tag, Instant at, std::string_view message) {
  std::string line = std::string(tag);
  std::string formatted;
  logging::process_aware_format(formatted, at, logging::Record{logging::Level::Info, "test", "t.cpp", 1, message});
  // The formatter writes this process's own tag first; the tests choose theirs.
  return line + formatted.substr(formatted.find("] [") + 1);
}

std::string local_stamp(Instant at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(at)));
}

std::string utc_stamp_with_offset(Instant at, int offset_hours) {
  const std::time_t shifted = std::chrono::system_clock::to_time_t(at + std::chrono::hours(offset_hours));
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.123456 {:+03d}:00", fmt::gmtime(shifted), offset_hours);
}

TEST(LineWithinRetention, reads_each_stamp_form_against_the_72_hour_cutoff) {
  struct Case {
    const char* what;
    std::string line;
    bool kept;
  };
  const Case cases[] = {
      {"logger line, 1 h old", connector_line("[gui:7]", kNow - 1h, "fresh"), true},
      {"logger line, 100 h old", connector_line("[gui:7]", kNow - 100h, "stale"), false},
      {"service tag, 73 h old", connector_line("[service:9]", kNow - 73h, "stale"), false},
      // 73 h old written at +05:00: read without its offset it would look 68 h old.
      {"tag with an east offset", "[gui:7] [" + utc_stamp_with_offset(kNow - 73h, 5) + "] INFO x", false},
      {"tag with a west offset", "[gui:7] [" + utc_stamp_with_offset(kNow - 70h, -8) + "] INFO x", true},
      {"JSON ts recent", R"({"level":"info","ts":")" + fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(kNow - 2h))) + R"(.5Z"})", true},
      {"JSON ts old", R"({"ts":"2026-05-01T10:00:00.000+02:00","msg":"x"})", false},
      {"JSON ts not RFC 3339", R"({"ts":"yesterday","msg":"x"})", true},
      {"JSON ts before 1970", R"({"ts":"1969-12-31T23:59:59Z"})", true},
      // Only a top-level string "ts" of a whole, valid object is a stamp; the last one counts.
      {"JSON ts nested only", R"({"data":{"ts":"2026-05-01T10:00:00Z"},"msg":"x"})", true},
      {"JSON ts a number", R"({"ts":1777000000})", true},
      {"JSON ts an object", R"({"ts":{"at":"2026-05-01T10:00:00Z"}})", true},
      {"JSON ts repeated, last old", R"({"ts":"yesterday","ts":"2026-05-01T10:00:00Z"})", false},
      {"JSON ts repeated, last not a string", R"({"ts":"2026-05-01T10:00:00Z","ts":null})", true},
      {"JSON ts after a nested ts", R"({"a":[{"ts":"x"}],"ts":"2026-05-01T10:00:00Z"})", false},
      {"JSON cut short", R"({"ts":"2026-05-01T10:00:00Z","msg":"x)", true},
      {"JSON with trailing text", R"({"ts":"2026-05-01T10:00:00Z"} more)", true},
      {"JSON ts escaped", R"({"ts":"2026-05-01T10:00:00Z"})", false},
      {"plain local stamp old", local_stamp(kNow - 80h) + " something", false},
      {"plain local stamp recent", "  " + local_stamp(kNow - 1h) + " something", true},
      {"no stamp", "just words", true},
      {"tag without a stamp", "[gui:7] continuation of a message", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(line_within_retention(c.line, kCutoff), c.kept) << c.what << ": " << c.line;
}

TEST(LineWithinRetention, a_local_stamp_inside_a_skipped_hour_has_no_time_and_passes) {
  {
    ScopedEnv zone("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_TRUE(line_within_retention("2026-03-29 02:30:00 in the gap", kCutoff));
    EXPECT_FALSE(line_within_retention("2026-03-29 03:30:00 after the gap", kCutoff));
  }
  ::tzset();
}

TEST(FilterLinesByAge, keeps_order_drops_carriage_returns_and_the_final_empty_line) {
  const std::string text = "a\r\n" + connector_line("[gui:1]", kNow - 90h, "old") + "\nb\n";
  EXPECT_EQ(filter_lines_by_age(text, kCutoff), "a\nb");
}

TEST(FormatSection, frames_the_body_and_puts_a_detail_on_the_begin_line_only) {
  EXPECT_EQ(format_section("CONFIG", "abc"), "=== BEGIN CONFIG ===\nabc\n=== END CONFIG ===\n\n");
  EXPECT_EQ(format_section("X", "", "TRUNCATED: export total cap 9 bytes"),
            "=== BEGIN X (TRUNCATED: export total cap 9 bytes) ===\n\n=== END X ===\n\n");
}

class TailTextFile : public TempDirTest {};

TEST_F(TailTextFile, missing_empty_old_and_oversized_files) {
  const auto missing = root_ / "missing.log";
  EXPECT_EQ(format_tail_section(tail_text_file(missing, kNow)), "(skipped: file not found: " + missing.string() + ")");

  write_text(root_ / "empty.log", "");
  EXPECT_EQ(format_tail_section(tail_text_file(root_ / "empty.log", kNow)), "");

  // 3 MiB of lines all older than 72 hours.
  constexpr std::size_t kThreeMiB = 3 * 1024 * 1024;
  const std::string old_line = connector_line("[gui:1]", kNow - 100h, "x");
  std::string old_text;
  while (kThreeMiB - old_text.size() > 2 * old_line.size() + 2) old_text += old_line + "\n";
  const std::size_t last_length = kThreeMiB - old_text.size() - 1;
  old_text += connector_line("[gui:1]", kNow - 100h, std::string(last_length - old_line.size() + 1, 'x')) + "\n";
  ASSERT_EQ(old_text.size(), kThreeMiB);
  write_text(root_ / "old.log", old_text);
  EXPECT_EQ(format_tail_section(tail_text_file(root_ / "old.log", kNow)), "TRUNCATED: last 0 of 3145728 bytes\n");
}

TEST_F(TailTextFile, an_oversized_file_gives_its_last_window_without_the_partial_first_line) {
  std::string text;
  for (int n = 0; text.size() < 6 * 1024 * 1024; ++n) text += fmt::format("line {:07d}\n", n);
  write_text(root_ / "big.log", text);
  const LogTail tail = tail_text_file(root_ / "big.log", kNow);
  const std::string window = text.substr(text.size() - kTailReadWindowBytes);
  const std::string expected = window.substr(window.find('\n') + 1, window.size() - window.find('\n') - 2);
  EXPECT_EQ(tail.text, expected);
  EXPECT_EQ(tail.file_bytes, text.size());
  EXPECT_EQ(tail.included_bytes, expected.size());
  EXPECT_TRUE(tail.truncated);
}

TEST_F(TailTextFile, repairs_broken_text_keeps_an_empty_first_line_and_drops_old_lines_between) {
  const std::string recent = connector_line("[gui:1]", kNow - 1h, "caf\xC3\xA9 ok");
  write_text(root_ / "mixed.log", "\r\n" + connector_line("[gui:1]", kNow - 100h, "old") + "\nbroken \xC3 byte\r\n" +
                                      recent + "\n");
  const LogTail tail = tail_text_file(root_ / "mixed.log", kNow);
  EXPECT_EQ(tail.text, "\nbroken \xEF\xBF\xBD byte\n" + recent);
  EXPECT_EQ(tail.included_bytes, tail.text.size());
  EXPECT_TRUE(tail.truncated);
}

class TaggedTail : public TempDirTest {};

TEST_F(TaggedTail, takes_every_recent_line_of_the_tag_across_chunk_boundaries_in_file_order) {
  std::string text;
  std::string expected;
  // Lines of varied lengths straddle many 64 KiB boundaries.
  for (int n = 0; n < 4000; ++n) {
    const bool is_gui = n % 3 != 0;
    const bool is_old = n % 7 == 0;
    const std::string line = connector_line(is_gui ? "[gui:5]" : "[service:6]", kNow - (is_old ? 90h : 1h),
                                            std::string(static_cast<std::size_t>(n % 97) * 3, 'x') +
                                                (n % 5 == 0 ? "\u00e9\u2026" : "") + std::to_string(n));
    // Some lines carry a broken byte, taken with it repaired.
    const bool is_broken = n % 13 == 0;
    text += line + (is_broken ? " \xC3 end" : "") + (n % 11 == 0 ? "\r\n" : "\n");
    if (is_gui && !is_old) expected += (expected.empty() ? "" : "\n") + line + (is_broken ? " \xEF\xBF\xBD end" : "");
  }
  write_text(root_ / "c.log", text);
  const LogTail tail = tail_tagged_lines(root_ / "c.log", "[gui:", kNow);
  EXPECT_FALSE(tail.error);
  EXPECT_EQ(tail.text, expected);
  EXPECT_FALSE(tail.truncated);
}

TEST_F(TaggedTail, stops_at_the_cap_with_the_newest_lines) {
  const std::string filler(1000, 'y');
  std::string text;
  for (int n = 0; n < 7000; ++n) text += connector_line("[gui:5]", kNow - 1h, fmt::format("{:05d}{}", n, filler)) + "\n";
  write_text(root_ / "c.log", text);
  const LogTail tail = tail_tagged_lines(root_ / "c.log", "[gui:", kNow);
  EXPECT_TRUE(tail.truncated);
  EXPECT_LE(tail.included_bytes, kTaggedTailCapBytes);
  EXPECT_GT(tail.included_bytes, kTaggedTailCapBytes - 1200);
  EXPECT_TRUE(text.ends_with(tail.text + "\n"));
}

TEST_F(TaggedTail, a_log_without_the_tag_and_a_missing_log) {
  write_text(root_ / "s.log", connector_line("[service:6]", kNow - 1h, "only service") + "\n");
  EXPECT_EQ(tail_tagged_lines(root_ / "s.log", "[gui:", kNow).text, "(no lines matching [gui: in tail window)");
  EXPECT_EQ(*tail_tagged_lines(root_ / "none.log", "[gui:", kNow).error, "file not found: " + (root_ / "none.log").string());
}

}  // namespace
}  // namespace corvane::diagnostics_export
