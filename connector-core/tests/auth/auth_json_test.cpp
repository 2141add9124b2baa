#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_json_read.hpp"
#include "auth/auth_json_repair.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/refused_fps.hpp"
#include "auth/token_fp.hpp"
#include "common/fs.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::auth {
namespace {

using auth_test::kTokenA;
using auth_test::kTokenB;
using log_test::mode_of;
using log_test::read_text;
using log_test::write_text;

const AuthCredentials kSignInA{kTokenA, "user-1", "a@example.com"};
const AuthCredentials kSignInB{kTokenB, "user-2", "b@example.com"};

class AuthJsonTest : public auth_test::AuthDataDirTest {
 protected:
  std::filesystem::path auth_json() const { return data_ / "auth.json"; }
  bool has_quarantined_file() const {
    for (const auto& name : data_files()) {
      if (name.starts_with("auth.json.quarantined-")) return true;
    }
    return false;
  }
};

TEST_F(AuthJsonTest, a_written_sign_in_reads_back_in_the_exact_file_form) {
  ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignInA, true));
  EXPECT_EQ(read_text(auth_json()),
            "{\n  \"refresh_token\": \"" + kTokenA + "\",\n  \"user_id\": \"user-1\",\n  \"email\": \"a@example.com\"\n}");
  auto read = read_auth_json(sign_in_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, kSignInA);
  EXPECT_EQ(current_disk_refresh_fp(sign_in_), token_fp(kTokenA));
}

TEST_F(AuthJsonTest, extra_keys_are_ignored_on_reading_and_dropped_on_the_next_write) {
  write_text(auth_json(), R"({"access_token":"at","email":"a@example.com","refresh_token":")" + kTokenA +
                              R"(","user_id":"user-1","expires_at":"2030-01-01T00:00:00Z"})");
  auto read = read_auth_json(sign_in_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, kSignInA);
  ASSERT_TRUE(write_auth_json_inner(sign_in_, *read, false));
  const auto rewritten = nlohmann::json::parse(read_text(auth_json()));
  EXPECT_EQ(rewritten.size(), 3u);
  EXPECT_FALSE(rewritten.contains("access_token"));
}

// What the reader makes of a bad file: its error text, and whether the repair moved it aside.
TEST_F(AuthJsonTest, bad_files_are_refused_with_their_error_text_and_never_rewritten) {
  const std::string huge_token(1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string content;
    std::string error_prefix;
    bool quarantined;
  };
  const Case cases[] = {
      {"not json", "{refresh_token: nope", "parse auth.json: ", false},
      {"duplicate key",
       R"({"refresh_token":")" + kTokenA + R"(","refresh_token":")" + kTokenB + R"(","user_id":"u","email":"e"})",
       "parse auth.json: ", false},
      {"missing key", R"({"refresh_token":")" + kTokenA + R"(","user_id":"u"})", "parse auth.json: ", false},
      {"camel case user id", R"({"refresh_token":")" + kTokenA + R"(","userId":"u","email":"e"})", "parse auth.json: ",
       false},
      {"number for a text", R"({"refresh_token":")" + kTokenA + R"(","user_id":7,"email":"e"})", "parse auth.json: ",
       false},
      {"blank user id", R"({"refresh_token":")" + kTokenA + R"(","user_id":"   ","email":"e"})",
       "invalid refresh token (len=26), daemon cannot authenticate", false},
      {"implausible token", R"({"refresh_token":"short","user_id":"u","email":"e"})",
       "invalid refresh token (len=5), daemon cannot authenticate", false},
      {"expires_at true", R"({"refresh_token":")" + kTokenA + R"(","user_id":"u","expires_at":true})",
       "read auth.json: ", true},
      {"key name as token", R"({"refresh_token":"refreshToken","user_id":"u","email":"e"})", "read auth.json: ", true},
      {"one mebibyte token", R"({"refresh_token":")" + huge_token + R"(","user_id":"u","email":"e"})",
       "read auth.json: ", false},
  };
  const auto text_log = discovery_test::watch_text_log();
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_);
    write_text(data_ / "machine_id", "host-1234\n");
    write_text(auth_json(), c.content);
    ::chmod(auth_json().c_str(), 0600);
    const auto before = data_files();
    auto read = read_auth_json(sign_in_);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.error_prefix)) << c.name << ": " << read.error().message;
    EXPECT_EQ(read.error().message.find(kTokenA), std::string::npos) << c.name;
    EXPECT_EQ(has_quarantined_file(), c.quarantined) << c.name;
    if (!c.quarantined) {
      EXPECT_EQ(data_files(), before) << c.name;
      EXPECT_EQ(read_text(auth_json()), c.content) << c.name;
    }
  }
  EXPECT_TRUE(text_log.lines_with(kTokenA).empty());
  EXPECT_TRUE(text_log.lines_with(huge_token.substr(0, 64)).empty());
}

TEST_F(AuthJsonTest, the_read_log_names_the_token_by_fingerprint_only) {
  ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignInA, true));
  const auto text_log = discovery_test::watch_text_log();
  ASSERT_TRUE(read_auth_json(sign_in_));
  EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] read auth.json fp=" + token_fp(kTokenA) + " ").size(), 1u);
  EXPECT_TRUE(text_log.lines_with(kTokenA).empty());
}

TEST_F(AuthJsonTest, the_writer_refuses_implausible_and_dead_tokens_without_touching_the_disk) {
  struct Case {
    AuthCredentials credentials;
    std::string error;
  };
  persist_refused_fp(token_fp(kTokenB));
  const auto before = data_files();
  const Case cases[] = {
      {{kTokenA, "  ", "e"}, "invalid refresh token (len=26), refusing to write auth.json"},
      {{"refresh_token", "u", "e"}, "invalid refresh token (len=13), refusing to write auth.json"},
      {{"host-12", "u", "e"}, "invalid refresh token (len=7), refusing to write auth.json"},
      {{"short", "u", "e"}, "invalid refresh token (len=5), refusing to write auth.json"},
      {{kTokenB, "u", "e"}, "refresh fp=" + token_fp(kTokenB) + " is dead this boot — sign in again to restore remote access"},
  };
  for (const auto& c : cases) {
    auto written = write_auth_json_inner(sign_in_, c.credentials, true);
    ASSERT_FALSE(written) << c.error;
    EXPECT_EQ(written.error().message, c.error);
    EXPECT_EQ(data_files(), before) << c.error;
  }
}

TEST_F(AuthJsonTest, files_are_private_whatever_the_file_creation_mask) {
  const auth_test::ScopedUmask open_mask(0);
  ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignInA, true));
  persist_refused_fp(token_fp(kTokenB));
  EXPECT_EQ(mode_of(data_ / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(data_ / "auth.refused_fps"), 0600u);
  EXPECT_EQ(mode_of(data_ / "auth.refused_fps.lock"), 0600u);
  // A data directory that does not exist yet, made by the sign-in's first write.
  const log_test::ScopedEnv fresh("CORVANE_SUPPORT_DIR", (root_ / "new" / "deeper").string());
  ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignInA, true));
  EXPECT_EQ(mode_of(root_ / "new"), 0700u);
  EXPECT_EQ(mode_of(root_ / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(root_ / "new" / "deeper" / "auth.json"), 0600u);
}

TEST_F(AuthJsonTest, rotation_writes_only_a_changed_token_and_keeps_the_account) {
  ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignInA, true));
  const auto first = std::filesystem::last_write_time(auth_json());
  std::filesystem::last_write_time(auth_json(), first - std::chrono::hours(1));
  ASSERT_TRUE(persist_refresh_rotation(sign_in_, kSignInA, kTokenA));
  EXPECT_EQ(std::filesystem::last_write_time(auth_json()), first - std::chrono::hours(1));
  ASSERT_TRUE(persist_refresh_rotation(sign_in_, kSignInA, kTokenB));
  auto read = read_auth_json(sign_in_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (AuthCredentials{kTokenB, "user-1", "a@example.com"}));
}

TEST_F(AuthJsonTest, the_repair_moves_torn_and_corrupt_files_aside_and_leaves_unparsable_ones) {
  write_text(auth_json(), R"({"refresh_token":"refresh_token","user_id":"u","email":"e"})");
  const auto text_log = discovery_test::watch_text_log();
  ASSERT_TRUE(repair_torn_auth_json_on_disk());
  EXPECT_FALSE(std::filesystem::exists(auth_json()));
  EXPECT_EQ(text_log.lines_with("auth_json_quarantined trigger=torn_refresh_token fp=" + token_fp("refresh_token")).size(), 1u);

  write_text(auth_json(), R"({"expires_at":true})");
  ASSERT_TRUE(repair_torn_auth_json_on_disk());
  EXPECT_FALSE(std::filesystem::exists(auth_json()));
  EXPECT_EQ(text_log.lines_with("auth_json_quarantined trigger=corrupt_expires_at fp=unknown").size(), 1u);

  write_text(auth_json(), "not json");
  auto repaired = repair_torn_auth_json_on_disk();
  ASSERT_FALSE(repaired);
  EXPECT_TRUE(repaired.error().message.starts_with("parse auth.json: "));
  EXPECT_EQ(read_text(auth_json()), "not json");
}

TEST_F(AuthJsonTest, two_quarantines_in_one_second_leave_one_file) {
  for (const auto& token : {kTokenA, kTokenB}) {
    write_text(auth_json(), R"({"refresh_token":")" + token + R"(","user_id":"u","email":"e"})");
    ASSERT_TRUE(quarantine_auth_json_file("authJsonRestore"));
  }
  std::vector<std::string> quarantined;
  for (const auto& name : data_files()) {
    if (name.starts_with("auth.json.quarantined-")) quarantined.push_back(name);
  }
  // The two renames may straddle a second boundary; within one second the second replaces the first.
  ASSERT_GE(quarantined.size(), 1u);
  ASSERT_LE(quarantined.size(), 2u);
  EXPECT_NE(read_text(data_ / quarantined.back()).find(kTokenB), std::string::npos);
  EXPECT_TRUE(quarantine_auth_json_file("authJsonRestore")) << "no file is no error";
}

TEST(IoErrOsTest, names_the_operating_system_code_when_there_is_one) {
  EXPECT_EQ(io_err_os("create dir", std::error_code(EACCES, std::system_category())),
            "create dir: Permission denied os_error=13");
  EXPECT_EQ(io_err_os("write auth.json", Error("cannot create x")), "write auth.json: cannot create x");
}

// Writers racing each other and a reader looping meanwhile: every read finds one whole record.
TEST_F(AuthJsonTest, concurrent_writers_never_leave_a_torn_file) {
  ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignInA, true));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = fs::read_file(auth_json());
      ++reads;
      auto parsed = text ? parse_auth_credentials(*text) : Result<AuthCredentials>(text.error());
      if (!parsed || (*parsed != kSignInA && *parsed != kSignInB)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const auto& sign_in : {kSignInA, kSignInB, kSignInA, kSignInB}) {
    writers.emplace_back([&, sign_in] {
      for (int i = 0; i < 100; ++i) (void)write_auth_json_inner(sign_in_, sign_in, true);
    });
  }
  for (auto& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  auto last = read_auth_json(sign_in_);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == kSignInA || *last == kSignInB);
}

}  // namespace
}  // namespace corvane::auth
