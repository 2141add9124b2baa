#pragma once
// The text log and the diagnostic log as the discovery tests see them: the lines written
// since a mark, filtered by a piece of text.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "support/log_test_support.hpp"

namespace corvane::discovery_test {

inline const std::filesystem::path& text_log_path() { return log_test::process_text_log_path(); }

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Lines of one log written after construction.
class LogWatch {
 public:
  explicit LogWatch(std::filesystem::path path) : path_(std::move(path)), skip_(read_lines(path_).size()) {}

  std::vector<std::string> lines_with(std::string_view text) const {
    auto lines = read_lines(path_);
    std::vector<std::string> found;
    for (std::size_t i = skip_; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) found.push_back(lines[i]);
    }
    return found;
  }

 private:
  std::filesystem::path path_;
  std::size_t skip_;
};

inline LogWatch watch_text_log() { return LogWatch(text_log_path()); }
// The file the process's diagnostic log writes, wherever HOME pointed when it was opened.
inline LogWatch watch_diagnostic_log() { return LogWatch(diagnostic_log::process_log().path()); }

}  // namespace corvane::discovery_test
