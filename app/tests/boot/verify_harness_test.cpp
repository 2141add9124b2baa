#include "boot/verify_harness.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace corvane::verify_harness {
namespace {

ReadVariable reading(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(VerifyHarness, a_switch_is_on_only_for_the_single_character_one) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {"01", false}, {"true", false}, {"1 ", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    std::map<std::string, std::string> variables;
    if (value) variables[kIpcVerifyVariable] = *value;
    EXPECT_EQ(switch_on(reading(variables), kIpcVerifyVariable), on) << value.value_or("<unset>");
  }
}

class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("verify-harness-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

TEST_F(SnapshotFile, the_page_learns_which_sign_in_values_exist_never_the_values) {
  const std::string snapshot =
      write("auth.json", R"({"refresh_token":"rt-secret-value","user_id":"user-7","access_token":"at-secret"})");
  const std::string prefix = harness_prefix(
      reading({{kAuthSnapshotVariable, snapshot}, {kSkipAuthSeedVariable, "1"}, {kScalarAckProbeVariable, "yes"}}));
  EXPECT_EQ(prefix,
            "window.__CORVANE_VERIFY_AUTH_SNAPSHOT__ = {\"has_refresh_token\":true,\"has_user_id\":true};\n"
            "window.__CORVANE_VERIFY_SKIP_AUTH_SEED__ = true;\n");
  EXPECT_EQ(prefix.find("secret"), std::string::npos);
  EXPECT_EQ(prefix.find("user-7"), std::string::npos);
}

TEST_F(SnapshotFile, an_unreadable_or_unparsable_snapshot_adds_nothing) {
  const std::vector<std::string> snapshots = {
      (dir_ / "missing.json").string(), write("torn.json", R"({"refresh_token":"rt)"),
      write("twice.json", R"({"refresh_token":"a","refresh_token":"b"})")};
  for (const auto& path : snapshots) {
    EXPECT_EQ(harness_prefix(reading({{kAuthSnapshotVariable, path}, {kScalarAckProbeVariable, "1"}})),
              "window.__CORVANE_SCALAR_ACK_PROBE__ = true;\n")
        << path;
  }
}

}  // namespace
}  // namespace corvane::verify_harness
