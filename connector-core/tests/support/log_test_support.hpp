#pragma once
// Temporary folders, environment overrides and file helpers for the logging tests.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_files.hpp"

namespace corvane::log_test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

// A temporary folder whose "data" subfolder is the support folder for the test's length.
class SupportDirTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    support_.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
  }
  void TearDown() override {
    support_.reset();
    TempDirTest::TearDown();
  }
  std::optional<ScopedEnv> support_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The text log of the test process: the logger starts once per process, so every test that
// reads log lines shares this one, started on first use in a folder of its own.
inline const std::filesystem::path& process_text_log_path() {
  struct StartedLog {
    StartedLog() {
      char pattern[] = "/tmp/corvane-test-log-XXXXXX";
      if (::mkdtemp(pattern) != nullptr) dir = pattern;
      logging::init_rotating_logger_inner(dir, logging::kBaseName, false, false);
      path = dir / logging::kActiveLogFileName;
    }
    ~StartedLog() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    std::filesystem::path path;
  };
  static const StartedLog log;
  return log.path;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

}  // namespace corvane::log_test
