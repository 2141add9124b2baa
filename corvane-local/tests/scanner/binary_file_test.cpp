// The header readers' file: reads give the file's bytes at the position wherever they fall
// against the block read ahead, seeks anywhere cost nothing, and the end of the file ends reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-local/scanner/binary_file.hpp"
#include "support/tag_fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::local::scanner {
namespace {

TEST(BinaryFile, ReadsGiveTheBytesAtThePositionUpToTheEnd) {
  testing::TempDir dir;
  testing::Bytes bytes(10'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  testing::write_file(dir.path() / "f.bin", bytes);
  auto file = BinaryFile::open(dir.path() / "f.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10'000u);

  struct Step {
    std::string name;
    std::optional<std::uint64_t> seek_to;
    std::uint64_t skip = 0;
    std::size_t want = 0;
    bool exact = true;
    std::size_t expected;  // bytes read; they start where the position was
  };
  const Step steps[] = {
      {"the start", 0, 0, 10, true, 10},
      {"across the read-ahead block's end", 4090, 0, 20, true, 20},
      {"back before the block", 5, 0, 3, true, 3},
      {"a skip to the block's last byte and past it", 0, 4095, 2, true, 2},
      {"a large read", 100, 0, 9000, false, 9000},
      {"a read running into the end", std::nullopt, 0, 5000, false, 900},
      {"a read at the end", std::nullopt, 0, 10, false, 0},
      {"an exact read at the end", std::nullopt, 0, 1, true, 0},
      {"a seek past the end", 20'000, 0, 1, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.seek_to) {
      ASSERT_TRUE(file->seek(*step.seek_to));
    }
    if (step.skip != 0) {
      ASSERT_TRUE(file->skip(step.skip));
    }
    const std::uint64_t from = *file->position();
    std::vector<std::uint8_t> out(step.want);
    std::size_t got = 0;
    if (step.exact) {
      const bool whole = file->read_exact(out);
      EXPECT_EQ(whole, step.expected == step.want);
      got = whole ? step.want : step.expected;
    } else {
      auto some = file->read_some(out);
      ASSERT_TRUE(some);
      got = *some;
    }
    ASSERT_EQ(got, step.expected);
    EXPECT_EQ(*file->position(), from + got);
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], bytes[from + i]) << "at " << from + i;
  }
  EXPECT_FALSE(file->seek(UINT64_MAX));
}

}  // namespace
}  // namespace corvane::local::scanner
