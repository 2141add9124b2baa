#include "state/machine_id.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_test_support.hpp"

namespace corvane::tunnel {
namespace {

class MachineIdTest : public log_test::TempDirTest {};

TEST_F(MachineIdTest, AnIdThatCannotBeStoredStaysTheSameForTheProcessAndIsStoredLater) {
  std::ofstream(root_ / "blocker") << "a file where the data folder would go";
  std::optional<log_test::ScopedEnv> support(std::in_place, "CORVANE_SUPPORT_DIR", (root_ / "blocker" / "data").string());
  const std::string first = get_machine_id();
  EXPECT_TRUE(std::regex_match(first, std::regex(".+-[0-9a-f]{8}"))) << first;
  EXPECT_EQ(get_machine_id(), first);

  support.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
  EXPECT_EQ(get_machine_id(), first);
  std::ifstream stored(root_ / "data" / "machine_id");
  std::string content((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, first);
  EXPECT_EQ(get_machine_id(), first);
}

TEST_F(MachineIdTest, AStoredIdIsReadTrimmedAndABlankFileIsReplaced) {
  log_test::ScopedEnv support("CORVANE_SUPPORT_DIR", root_.string());
  std::ofstream(root_ / "machine_id") << "studio-0a1b2c3d\n";
  EXPECT_EQ(get_machine_id(), "studio-0a1b2c3d");
  std::ofstream(root_ / "machine_id") << "  \n";
  const std::string made = get_machine_id();
  EXPECT_TRUE(std::regex_match(made, std::regex(".+-[0-9a-f]{8}"))) << made;
  EXPECT_EQ(get_machine_id(), made);
}

TEST_F(MachineIdTest, FirstCallersRacingOnAMissingFileAllAnswerTheOneIdStored) {
  log_test::ScopedEnv support("CORVANE_SUPPORT_DIR", (root_ / "data").string());
  std::vector<std::string> answers(8);
  {
    std::vector<std::jthread> callers;
    for (auto& answer : answers) callers.emplace_back([&answer] { answer = get_machine_id(); });
  }
  EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 1u);
  std::ifstream stored(root_ / "data" / "machine_id");
  std::string content((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, answers.front());
}

}  // namespace
}  // namespace corvane::tunnel
