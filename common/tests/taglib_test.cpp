#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::taglib
