#include "local_library/upkeep/stable_id_format.hpp"

#include <gtest/gtest.h>

namespace corvane::local_library::commands {
namespace {

TEST(StableIdFormat, ids_and_fingerprints_follow_the_format) {
  EXPECT_EQ(make_stable_id(kEntityArtist, fingerprint_artist("ABC")), "local:artist:a9993e364706816a");
  EXPECT_EQ(fingerprint_hex("abc"), "a9993e364706816a");
  for (const char* name : {"The  Beatles", "the beatles", "THE BEATLES", "  Beatles\t"}) {
    EXPECT_EQ(normalize_for_fingerprint(name), "beatles") << name;
  }
  EXPECT_EQ(normalize_for_fingerprint("Theatre"), "theatre");
  EXPECT_EQ(normalize_for_fingerprint("The The"), "the");
  EXPECT_EQ(normalize_for_fingerprint("the"), "the");
  EXPECT_EQ(normalize_for_fingerprint("\xEF\xAC\x81ve"), normalize_for_fingerprint("five"));  // U+FB01 ligature
  EXPECT_EQ(normalize_for_fingerprint("Caf\xC3\xA9"), normalize_for_fingerprint("Cafe\xCC\x81"));
  EXPECT_EQ(normalize_for_fingerprint("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
}

TEST(StableIdFormat, absent_year_and_numbers_are_written_as_the_format_says) {
  EXPECT_EQ(fingerprint_album("Band", "Record", std::nullopt, false), fingerprint_hex("band\x1frecord\x1f"));
  EXPECT_EQ(fingerprint_album("Band", "Record", 0, false), fingerprint_hex("band\x1frecord\x1f" "0"));
  EXPECT_EQ(fingerprint_track("unknown", std::nullopt, 3, "Song"), fingerprint_track("unknown", 0, 3, "song"));
  EXPECT_EQ(fingerprint_track("00ff", -1, 2, "X"), fingerprint_hex("00ff\x1f-1\x1f" "2\x1fx"));
}

}  // namespace
}  // namespace corvane::local_library::commands
