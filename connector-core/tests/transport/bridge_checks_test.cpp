#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport/bridge_checks.hpp"

namespace corvane {
namespace {

TEST(BridgeChecks, stream_urls_must_be_public_https) {
  for (const char* url : {"https://cdn.example.com/a.flac", "https://93.184.216.34/t", "https://[2001:db8::1]/x"}) {
    EXPECT_TRUE(bridge_checks::check_public_https_url(url)) << url;
  }
  for (const char* url :
       {"http://cdn.example.com/a.flac", "file:///etc/passwd", "https://127.0.0.1/x", "https://10.1.2.3/x",
        "https://192.168.1.4:8888/stream", "https://169.254.169.254/latest", "https://[::1]/x", "https://[fe80::1]/x",
        "https://[::ffff:127.0.0.1]/x", "https://localhost/x", "https://LOCALHOST./x", "https://nas.local/x",
        "https://0.0.0.0/x", "not a url", "https:/127.0.0.1/x", "https://2130706433/x", "https://0x7f.1./x",
        "https://x@10.0.0.1/x", "https://127.0.0.1\\@cdn.example.com/x"}) {
    EXPECT_FALSE(bridge_checks::check_public_https_url(url)) << url;
  }
}

TEST(BridgeChecks, paths_are_absolute_without_dot_segments) {
  EXPECT_TRUE(bridge_checks::check_local_path("/home/u/Music/a b.flac"));
  for (const char* path : {"Music/a.flac", "/home/u/../../etc/shadow", "/home/./u", ""}) {
    EXPECT_FALSE(bridge_checks::check_local_path(path)) << path;
  }
}

TEST(BridgeChecks, only_the_commands_that_carry_urls_or_paths_are_checked) {
  using nlohmann::json;
  EXPECT_FALSE(bridge_checks::check_bridge_arguments("play_uri", json{{"uri", "http://10.0.0.2/t"}}));
  EXPECT_FALSE(bridge_checks::check_bridge_arguments("set_next_uri", json::object()));
  EXPECT_TRUE(bridge_checks::check_bridge_arguments("set_uri", json{{"uri", "http://10.0.0.2/t"}}));
  EXPECT_FALSE(bridge_checks::check_bridge_arguments("play_local_file", json{{"filePath", "../x.flac"}}));
  EXPECT_TRUE(bridge_checks::check_bridge_arguments("pause", json(nullptr)));
}

TEST(BridgeChecks, a_next_track_from_the_library_is_checked_as_a_path) {
  using nlohmann::json;
  struct Case {
    const char* uri;
    bool accepted;
  };
  const Case cases[] = {{"/home/u/Music/next.flac", true},     {"file:///home/u/Music/next.flac", true},
                        {"https://cdn.example.com/n.flac", true}, {"/home/u/../../etc/shadow", false},
                        {"file:///home/./u/n.flac", false},       {"http://10.0.0.2/n.flac", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_checks::check_bridge_arguments("set_next_uri", json{{"uri", c.uri}}).ok(), c.accepted) << c.uri;
  }
  EXPECT_EQ(bridge_checks::queued_library_file("set_next_uri", json{{"uri", "file:///m/n.flac"}}), "/m/n.flac");
  // play_uri plays streams only.
  EXPECT_FALSE(bridge_checks::check_bridge_arguments("play_uri", json{{"uri", "/home/u/Music/next.flac"}}));
  EXPECT_EQ(bridge_checks::queued_library_file("play_uri", json{{"uri", "/m/n.flac"}}), std::nullopt);
}

}  // namespace
}  // namespace corvane
