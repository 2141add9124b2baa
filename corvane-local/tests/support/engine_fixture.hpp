#pragma once
// An opened engine on a temporary catalogue, with helpers that write rows directly.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "corvane-local/library.hpp"
#include "support/test_support.hpp"

namespace corvane::local::testing {

inline Config config_in(const std::filesystem::path& root) {
  Config config;
  config.db_path = root / "local-core" / "corvane-local.sqlite";
  config.artwork_dir = root / "local-core" / "artwork";
  config.cover_cache_dir = root / "cover_cache";
  config.thumbs_dir = root / "thumbs";
  config.force_fail_jobs = true;
  return config;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LocalLibrary::open(config_in(dir_.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    library_.emplace(std::move(*opened));
  }

  LocalLibrary& library() { return *library_; }

  std::int64_t exec_insert(const std::string& sql_text) {
    DbConnectionGuard db = library_->connection();
    auto ran = db->exec(sql_text);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message) << " in " << sql_text;
    return db->last_insert_rowid();
  }

  std::int64_t add_folder_row(const std::string& path) {
    DbConnectionGuard db = library_->connection();
    auto ran = db->execute(
        "INSERT INTO folders(path, enabled, created_at, updated_at) VALUES (?1, 1, 'x', 'x')", path);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  std::int64_t add_file_row(std::int64_t folder_id, const std::string& path,
                            const std::string& status = "present") {
    DbConnectionGuard db = library_->connection();
    auto ran = db->execute(
        "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
        "size_bytes, modified_at, status) VALUES (?1, ?2, ?2, 'r', 'f', 'flac', 1, 'x', ?3)",
        folder_id, path, status);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  std::int64_t add_job(const std::string& type, std::optional<std::int64_t> folder_id,
                       std::optional<std::int64_t> file_id, std::optional<std::string> path,
                       std::int64_t attempts = 0, std::int64_t max_attempts = 3,
                       const std::string& status = "pending") {
    DbConnectionGuard db = library_->connection();
    auto ran = db->execute(
        "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, attempt_count, "
        "max_attempts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        folder_id, file_id, path, type, status, attempts, max_attempts);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  template <typename T = std::string>
  T scalar(const std::string& sql_text) {
    auto reader = library_->read_connection();
    auto value = reader->query_one<T>(sql_text);
    EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().message) << " in " << sql_text;
    return value.ok() ? *value : T{};
  }

  std::string job_status(std::int64_t id) {
    return scalar("SELECT status FROM scan_jobs WHERE id = " + std::to_string(id));
  }
  std::int64_t job_attempts(std::int64_t id) {
    return scalar<std::int64_t>("SELECT attempt_count FROM scan_jobs WHERE id = " +
                                std::to_string(id));
  }
  std::string skip_reason(const std::string& path) {
    return scalar("SELECT reason_code || '/' || category FROM scan_skips WHERE file_path = '" + path +
                  "'");
  }

  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / "music" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  TempDir dir_;
  std::optional<LocalLibrary> library_;
};

}  // namespace corvane::local::testing
