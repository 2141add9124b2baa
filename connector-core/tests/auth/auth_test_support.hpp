#pragma once
// A data directory of its own for each sign-in test, with a known machine identifier, and the
// files of the sign-in as the tests look at them.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/service_refresh_slots.hpp"
#include "support/log_test_support.hpp"

namespace corvane::auth_test {

// Plausible refresh tokens (20 bytes or more) that are not like the machine identifier.
inline const std::string kTokenA = "refresh-token-aaaaaaaaaaaa";
inline const std::string kTokenB = "refresh-token-bbbbbbbbbbbb";

class AuthDataDirTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    data_ = root_ / "data";
    support_.emplace("CORVANE_SUPPORT_DIR", data_.string());
    data_home_.emplace("XDG_DATA_HOME", (root_ / "xdg").string());
    log_test::write_text(data_ / "machine_id", "host-1234\n");
  }
  void TearDown() override {
    support_.reset();
    data_home_.reset();
    log_test::TempDirTest::TearDown();
  }

  // The names in the data directory, sorted.
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data_, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path data_;
  // The program's sign-in state, fresh for each test.
  auth::AuthProcessState sign_in_{auth::no_auth_health_listener()};
  std::optional<log_test::ScopedEnv> support_;
  std::optional<log_test::ScopedEnv> data_home_;
};

// Sets the process's file-creation mask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace corvane::auth_test
