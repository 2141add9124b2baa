#include "common/backtrace.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::backtrace {
namespace {

[[gnu::noinline]] Frames capture_inside_marker_function(int skip) {
  Frames frames = capture_frames(skip);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return frames;
}

[[gnu::noinline]] std::string render_inside_marker_function() {
  std::string text = capture();
  asm volatile("" ::: "memory");
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(Backtrace, frames_are_numbered_one_per_line_starting_at_the_caller) {
  const std::vector<std::string> lines = lines_of(render_inside_marker_function());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("  0: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("  1: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[0].find("render_inside_marker_function"), std::string::npos) << lines[0];
  // Built with debug information, the caller's source file is known.
  EXPECT_NE(lines[0].find(" at "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("backtrace_test.cpp:"), std::string::npos) << lines[0];
}

TEST(Backtrace, raw_frames_render_later_and_skip_drops_the_innermost) {
  const Frames frames = capture_inside_marker_function(0);
  const Frames skipped = capture_inside_marker_function(1);
  ASSERT_FALSE(frames.addresses.empty());
  EXPECT_EQ(skipped.addresses.size() + 1, frames.addresses.size());
  const std::vector<std::string> lines = lines_of(render(frames));
  ASSERT_EQ(lines.size(), frames.addresses.size());
  EXPECT_NE(lines[0].find("capture_inside_marker_function"), std::string::npos) << lines[0];
  const std::vector<std::string> skipped_lines = lines_of(render(skipped));
  EXPECT_EQ(skipped_lines[0].find("capture_inside_marker_function"), std::string::npos) << skipped_lines[0];
  EXPECT_TRUE(render(Frames{}).empty());
}

}  // namespace
}  // namespace corvane::backtrace
