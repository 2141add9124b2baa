#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_bodies.hpp"
#include "common/base64.hpp"
#include "covers/cover_cache.hpp"
#include "lib/vips/image.hpp"

namespace corvane::app::commands {
namespace {

struct CoverAnswer {
  bool resolved = false;
  std::string json_text;
};

CoverAnswer invoke(void (*command)(CommandInvocation&), const std::string& name, nlohmann::json args) {
  CoverAnswer answer;
  CommandInvocation invocation{name, std::move(args), AnswerChannel([&](bool resolved, std::string text) {
                                 answer.resolved = resolved;
                                 answer.json_text = std::move(text);
                               }),
                               {}};
  command(invocation);
  return answer;
}

class CoverCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-cover-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(CoverCommandsTest, read_cover_art_answers_base64_with_the_type_or_null) {
  auto png = vips::encode_gradient_image(320, 240, 3, vips::Format::Png);
  ASSERT_TRUE(png.ok());
  const auto hash = cover_cache::save_cover(*png, "image/png");
  ASSERT_TRUE(hash);

  const CoverAnswer full = invoke(read_cover_art, "read_cover_art", {{"hash", *hash}});
  ASSERT_TRUE(full.resolved) << full.json_text;
  const auto reply = nlohmann::json::parse(full.json_text);
  EXPECT_EQ(full.json_text.find("{\"data\":"), 0u);
  EXPECT_EQ(reply["mime_type"], "image/png");
  EXPECT_EQ(*base64::decode(reply["data"].get<std::string>()), std::string(png->begin(), png->end()));

  // A thumbnail by its key (the first 16 digits of the cover's hash); by hash it goes through
  // the catalogue's albums, which this test has none of.
  const CoverAnswer thumb = invoke(read_cover_art, "read_cover_art", {{"hash", hash->substr(0, 16)}, {"preferThumb", true}});
  ASSERT_TRUE(thumb.resolved);
  EXPECT_EQ(nlohmann::json::parse(thumb.json_text)["mime_type"], "image/jpeg");

  const CoverAnswer none = invoke(read_cover_art, "read_cover_art", {{"hash", std::string(64, 'a')}, {"preferThumb", nullptr}});
  EXPECT_TRUE(none.resolved);
  EXPECT_EQ(none.json_text, "null");

  const CoverAnswer missing = invoke(read_cover_art, "read_cover_art", nlohmann::json::object());
  EXPECT_FALSE(missing.resolved);
  const CoverAnswer mistyped = invoke(read_cover_art, "read_cover_art", {{"hash", 12}});
  EXPECT_FALSE(mistyped.resolved);
}

TEST_F(CoverCommandsTest, eviction_without_a_catalogue_answers_an_error_text) {
  const CoverAnswer answer = invoke(local_library_evict_enrichment_covers, "local_library_evict_enrichment_covers",
                               {{"dryRun", true}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.json_text.find("failed to open"), std::string::npos) << answer.json_text;
}

}  // namespace
}  // namespace corvane::app::commands
