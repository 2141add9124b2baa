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

namespace corvane::discovery_test {

// The process's text log, started once in a folder of its own.
inline const std::filesystem::path& text_log_path() {
  static const std::filesystem::path path = [] {
    char pattern[] = "/tmp/corvane-discovery-log-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    const std::filesystem::path dir = made != nullptr ? made : "/tmp";
    logging::init_rotating_logger_inner(dir, logging::kBaseName, false, false);
    return dir / logging::kActiveLogFileName;
  }();
  return path;
}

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
inline LogWatch watch_diagnostic_log() { return LogWatch(diagnostic_log::log_path()); }

}  // namespace corvane::discovery_test
