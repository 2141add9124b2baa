#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/tracing.hpp"
#include "lib/taglib/taglib.hpp"

namespace corvane::taglib {
namespace {

TEST(TagLibWrapper, GenericItemsMapFormatKeysAndDeriveTotals) {
  Tag tag(Tag::Items{{"TRACKNUMBER", {"3/12"}}, {"DISCNUMBER", {"1"}}, {"TOTALDISCS", {"2"}},
                     {"ARTIST", {"A", "B"}}, {"COMPILATION", {"1"}}});
  EXPECT_EQ(item_text(tag, Item::TrackNumber), "3/12");
  EXPECT_EQ(item_text(tag, Item::TrackTotal), "12");
  EXPECT_EQ(item_text(tag, Item::DiscTotal), "2");
  EXPECT_EQ(item_text(tag, Item::Artist), std::string("A\0B", 3));
  EXPECT_EQ(item_values(tag, Item::Artist), std::vector<std::string>({"A", "B"}));
  EXPECT_EQ(item_text(tag, Item::Year), std::nullopt);

  tag.merge_replacing(Tag(Tag::Items{{"ARTIST", {"C"}}}));
  EXPECT_EQ(item_values(tag, Item::Artist), std::vector<std::string>({"C"}));
  EXPECT_EQ(item_text(tag, Item::FlagCompilation), "1");
}

TEST(TagLibWrapper, UnreadableInputIsAnErrorValue) {
  EXPECT_EQ(read_file("/nonexistent/x.flac", {}).error().message, "could not open file");
  const std::uint8_t junk[] = {'R', 'I', 'F', 'F', 1, 2, 3};
  (void)read_wav_id3v2(junk);
}

// The four bytes of an ID3v2 "synchsafe" size.
std::string synchsafe(std::size_t size) {
  return {static_cast<char>((size >> 21) & 0x7f), static_cast<char>((size >> 14) & 0x7f),
          static_cast<char>((size >> 7) & 0x7f), static_cast<char>(size & 0x7f)};
}

// Eight silent MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz) behind an ID3v2.4 tag holding `tag_body`.
std::string mp3_with_id3v2(const std::string& tag_body) {
  std::string file = std::string("ID3\x04\x00\x00", 6) + synchsafe(tag_body.size()) + tag_body;
  std::string frame(417, '\0');
  frame.replace(0, 4, "\xff\xfb\x90\x64");
  for (int i = 0; i < 8; ++i) file += frame;
  return file;
}

// The tag reader's warnings, as the process's subscriber hears them.
class TagReaderWarnings : public tracing::Subscriber {
 public:
  void on_event(const tracing::Event& event) override {
    if (event.target.starts_with("taglib") && event.level == tracing::Level::Warn) {
      seen.push_back(std::string(event.message) + " path=" + event.field("path"));
    }
  }
  std::vector<std::string> seen;
};

TEST(TagLibWrapper, an_id3v2_tag_whose_first_frame_is_damaged_is_warned_of_and_an_empty_one_is_not) {
  const std::string title_frame = "TIT2" + synchsafe(6) + std::string("\x00\x00\x03Hello", 8);
  struct Case {
    const char* name;
    std::string tag_body;
    bool tagged;
    std::vector<std::string> warnings;
  };
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("taglib-id3-" + std::to_string(::getpid()) + ".mp3");
  const std::string damaged = "\x01\xff\xee" + title_frame.substr(3) + std::string(20, '\0');
  const Case cases[] = {
      {"readable", title_frame + std::string(20, '\0'), true, {}},
      {"damaged", damaged, false,
       {"ID3v2: tag of " + std::to_string(damaged.size()) + " bytes holds no readable frame path=" + path.string()}},
      {"padding only", std::string(64, '\0'), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << mp3_with_id3v2(c.tag_body);
    const auto warnings = std::make_shared<TagReaderWarnings>();
    {
      tracing::ScopedSubscriber scope(warnings);
      const auto read = read_file(path, {});
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->primary_tag.has_value(), c.tagged);
    }
    EXPECT_EQ(warnings->seen, c.warnings);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::taglib
