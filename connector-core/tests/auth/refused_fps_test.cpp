#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_test_support.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refused_fps.hpp"
#include "auth/revoked_family.hpp"
#include "auth/token_fp.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth {
namespace {

using log_test::mode_of;
using log_test::read_text;
using log_test::write_text;

class RefusedFpsTest : public auth_test::AuthDataDirTest {
 protected:
  std::filesystem::path refused_file() const { return data_ / "auth.refused_fps"; }
};

TEST(RefusedFpsParseTest, reads_the_array_form_the_line_form_and_garbage) {
  const FingerprintSet two{"0badcafe", "ba7816bf"};
  struct Case {
    std::string text;
    FingerprintSet expected;
  };
  const Case cases[] = {
      {R"(["ba7816bf","0badcafe"])", two},
      {"ba7816bf\r\n\n  0badcafe  \n", two},
      {"", {}},
      {" \n\t\r\n", {}},
      {"[]", {}},
      // Not an array of strings: each line is an entry.
      {R"(["ba7816bf",7])", {R"(["ba7816bf",7])"}},
      {"{\"a\":1}\n0badcafe", {"{\"a\":1}", "0badcafe"}},
      {std::string("ba7816bf\n\xff\xfe\0garbage\n", 20), {"ba7816bf", std::string("\xff\xfe\0garbage", 10)}},
      {std::string(100000, '['), {std::string(100000, '[')}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_refused_fps(c.text), c.expected) << c.text.substr(0, 40);
}

TEST_F(RefusedFpsTest, persisting_adds_once_and_leaves_a_file_holding_it_untouched) {
  persist_refused_fp("ba7816bf");
  persist_refused_fp("0badcafe");
  EXPECT_EQ(nlohmann::json::parse(read_text(refused_file())), nlohmann::json::parse(R"(["0badcafe","ba7816bf"])"));
  EXPECT_EQ(read_text(refused_file()).find(' '), std::string::npos);

  write_text(refused_file(), "ba7816bf\r\n");
  persist_refused_fp("ba7816bf");
  EXPECT_EQ(read_text(refused_file()), "ba7816bf\r\n");
}

TEST_F(RefusedFpsTest, persisting_over_garbage_keeps_every_entry_readable) {
  write_text(refused_file(), std::string("0badcafe\n\xff\xfe garbage\n", 20));
  persist_refused_fp("ba7816bf");
  const auto set = load_persisted_refused_fps();
  EXPECT_TRUE(set.contains("0badcafe"));
  EXPECT_TRUE(set.contains("ba7816bf"));
  EXPECT_EQ(set.size(), 3u);
}

// Processes that add at the same moment each read, add and replace the whole set: none may
// replace the file with a set that lacks another's entry.
TEST_F(RefusedFpsTest, processes_adding_at_once_lose_no_fingerprint) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) persist_refused_fp(token_fp("p" + std::to_string(p) + "-" + std::to_string(i)));
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load_persisted_refused_fps().size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(RefusedFpsTest, a_fingerprint_is_dead_from_the_process_set_the_file_or_the_tombstone) {
  EXPECT_FALSE(is_refresh_fp_dead(sign_in_.dead_refresh, "ba7816bf"));
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, "ba7816bf");
  std::filesystem::remove(refused_file());
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, "ba7816bf")) << "remembered in the process";

  write_text(refused_file(), R"(["0badcafe"])");
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, "0badcafe"));
  std::filesystem::remove(refused_file());
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, "0badcafe")) << "a file entry joins the process set";

  write_text(data_ / "auth.json.revoked", revoked_tombstone_text("deadbeef", 1700000000));
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, "deadbeef"));
  clear_persisted_refused_markers();
  EXPECT_FALSE(is_refresh_fp_dead(sign_in_.dead_refresh, "deadbeef")) << "a tombstone entry does not join the process set";
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json.revoked"));
}

TEST_F(RefusedFpsTest, only_a_tombstone_with_a_fingerprint_counts) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {revoked_tombstone_text("deadbeef", 5), "deadbeef"},
      {R"({"fp":""})", std::nullopt},
      {R"({"fp":7})", std::nullopt},
      {R"({"reason":"auth_family_revoked"})", std::nullopt},
      {R"({"fp":"a","fp":"b"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, fp] : cases) {
    write_text(data_ / "auth.json.revoked", text);
    EXPECT_EQ(read_revoked_tombstone_fp(), fp) << text;
  }
  EXPECT_EQ(revoked_tombstone_text("deadbeef", 5),
            "{\n  \"fp\": \"deadbeef\",\n  \"invalidated_at\": 5,\n  \"reason\": \"auth_family_revoked\"\n}");
}

TEST_F(RefusedFpsTest, a_revoked_family_ends_the_stored_sign_in) {
  write_text(data_ / "auth.json", "{}");
  tunnel::save_auth_token("access-token");
  const auth_test::ScopedUmask open_mask(0);
  refuse_identical_refresh_fingerprint(sign_in_, "ba7816bf");
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth_token"));
  EXPECT_EQ(read_revoked_tombstone_fp(), "ba7816bf");
  EXPECT_EQ(load_persisted_refused_fps(), FingerprintSet{"ba7816bf"});
  EXPECT_EQ(mode_of(data_ / "auth.json.revoked"), 0600u);
  EXPECT_EQ(mode_of(refused_file()), 0600u);
  clear_persisted_refused_markers();
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, "ba7816bf")) << "still dead in this process";
}

}  // namespace
}  // namespace corvane::auth
