#include "local_library/folder_scanner/audio_files.hpp"

#include <gtest/gtest.h>

namespace corvane::folder_scanner {
namespace {

TEST(AudioFiles, recognises_audio_by_extension_and_skips_double_extension_artefacts) {
  const std::pair<std::string, bool> cases[] = {
      {"/m/track.flac", true},         {"/m/TRACK.FLAC", true},          {"/m/track.Flac", true},
      {"/m/track.opus", true},         {"/m/track.wma", false},          {"/m/track", false},
      {"/m/notes.txt", false},         {"/m/song.mp3.flac", false},      {"/m/song.flac.part.flac", false},
      {"/m/mix_wav.flac", false},      {"/m/track.flac_copy.flac", false}, {"/m/01 - intro.aiff", true},
      {"/m/.flac", false},             {"/m/a.dsf", true},               {"/m/a.dff", true},
  };
  for (const auto& [path, audio] : cases) EXPECT_EQ(is_audio_file(path), audio) << path;
}

TEST(AudioFiles, serves_each_extension_with_its_mime_type) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"a.mp3", "audio/mpeg"},         {"a.M4A", "audio/mp4"},        {"a.alac", "audio/mp4"},
      {"a.aac", "audio/mp4"},          {"a.wav", "audio/wav"},        {"a.aif", "audio/aiff"},
      {"a.AIFF", "audio/aiff"},        {"a.flac", "audio/flac"},      {"a.dsf", "application/x-dsf"},
      {"a.dff", "application/x-dff"},  {"a.ogg", "audio/ogg"},        {"a.wma", "audio/x-ms-wma"},
      {"a.opus", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {std::string("a.\xff"), "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_for_path(path), mime) << path;
}

TEST(AudioFiles, hidden_metadata_and_skipped_directories) {
  EXPECT_TRUE(is_hidden_or_metadata_file("/m/._track.flac"));
  EXPECT_TRUE(is_hidden_or_metadata_file("/m/.DS_Store"));
  EXPECT_TRUE(is_hidden_or_metadata_file("/m/Thumbs.db"));
  EXPECT_TRUE(is_hidden_or_metadata_file(std::string("/m/\xff.flac")));
  EXPECT_FALSE(is_hidden_or_metadata_file("/m/.hidden.flac"));
  EXPECT_FALSE(is_hidden_or_metadata_file("/m/_track.flac"));
  EXPECT_TRUE(is_skipped_directory("/m/__MACOSX", true));
  EXPECT_TRUE(is_skipped_directory("/m/System Volume Information", true));
  EXPECT_FALSE(is_skipped_directory("/m/__MACOSX", false));
  EXPECT_FALSE(is_skipped_directory("/m/__macosx", true));
  EXPECT_TRUE(is_cover_image_path("/m/x.JPEG"));
  EXPECT_TRUE(is_cover_image_path("/m/x.webp"));
  EXPECT_FALSE(is_cover_image_path("/m/x.gif"));
}

}  // namespace
}  // namespace corvane::folder_scanner
