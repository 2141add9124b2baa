#pragma once
// A private data directory per test, so the sources file and the engine's state are real files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "local_library/sources/sources.hpp"

namespace corvane::local_library_test {

inline sources::LibrarySource make_source(std::string id, std::string path, std::string label) {
  sources::LibrarySource source;
  source.id = std::move(id);
  source.path = std::move(path);
  source.label = std::move(label);
  return source;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-library-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    std::filesystem::create_directories(data_);
    ::setenv("CORVANE_SUPPORT_DIR", data_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path make_dir(const std::string& relative) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  static void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::filesystem::path sources_file() const { return data_ / "library_sources.json"; }

  std::filesystem::path root_;
  std::filesystem::path data_;
};

}  // namespace corvane::local_library_test
