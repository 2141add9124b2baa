#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport/bridge_checks.hpp"

namespace corvane {
namespace {

TEST(BridgeChecks, paths_are_absolute_without_dot_segments) {
  EXPECT_TRUE(bridge_checks::check_local_path("/home/u/Music/a b.flac"));
  for (const char* path : {"Music/a.flac", "/home/u/../../etc/shadow", "/home/./u", ""}) {
    EXPECT_FALSE(bridge_checks::check_local_path(path)) << path;
  }
}

TEST(BridgeChecks, only_the_commands_that_carry_paths_are_checked) {
  using nlohmann::json;
  // A stream URL is not a path: the table admits it.
  EXPECT_TRUE(bridge_checks::check_bridge_paths("play_uri", json{{"uri", "http://10.0.0.2/t"}}));
  EXPECT_TRUE(bridge_checks::check_bridge_paths("set_next_uri", json::object()));
  EXPECT_FALSE(bridge_checks::check_bridge_paths("play_local_file", json{{"filePath", "../x.flac"}}));
  EXPECT_FALSE(bridge_checks::check_bridge_paths("scan_folder", json{{"path", "/m/./x"}}));
  EXPECT_TRUE(bridge_checks::check_bridge_paths("pause", json(nullptr)));
}

TEST(BridgeChecks, a_next_track_from_the_library_is_checked_as_a_path) {
  using nlohmann::json;
  struct Case {
    const char* uri;
    bool accepted;
  };
  const Case cases[] = {{"/home/u/Music/next.flac", true},     {"file:///home/u/Music/next.flac", true},
                        {"https://cdn.example.com/n.flac", true}, {"/home/u/../../etc/shadow", false},
                        {"file:///home/./u/n.flac", false},       {"http://10.0.0.2/n.flac", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_checks::check_bridge_paths("set_next_uri", json{{"uri", c.uri}}).ok(), c.accepted) << c.uri;
  }
  EXPECT_EQ(bridge_checks::queued_library_file("set_next_uri", json{{"uri", "file:///m/n.flac"}}), "/m/n.flac");
  // play_uri plays streams only: its "uri" is never a library file.
  EXPECT_EQ(bridge_checks::queued_library_file("play_uri", json{{"uri", "/m/n.flac"}}), std::nullopt);
}

}  // namespace
}  // namespace corvane
