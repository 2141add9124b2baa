#include "ui_bundle/bundle_beacon_fields.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::ui_bundle {
namespace {

const std::string kSha(40, 'a');
const std::string kTree(64, 'c');
const std::string kPinText = "{\"git_sha\": \"" + kSha + "\", \"bundle_hash\": \"index-s1.js\", \"tree_sha256\": \"" + kTree + "\"}";
const ShippedBundleIdentity kShipped{kSha, "index-s1.js", kTree, kPinText};

TEST(BundleBeaconFields, name_the_pin_and_tell_the_shipped_tree_from_an_updated_one) {
  const ui_bundle_update::UiPin shipped{kSha, "index-s1.js", kTree, std::nullopt, std::nullopt};
  EXPECT_EQ(bundle_beacon_fields("local", shipped, kShipped),
            (nlohmann::json{{"ui_bundle_mode", "local"},
                            {"ui_bundle_git_sha", kSha},
                            {"ui_bundle_hash", "index-s1.js"},
                            {"ui_bundle_tree_sha256", kTree},
                            {"ui_bundle_source", "shipped"},
                            {"ui_bundle_shipped_pin_ok", true}}));

  struct Case {
    std::string git_sha;
    std::string tree_sha256;
    const char* source;
  };
  std::string upper_tree = kTree;
  upper_tree[0] = 'C';
  const Case cases[] = {
      {std::string(40, 'b'), kTree, "updated"},
      {kSha, std::string(64, 'd'), "updated"},
      {kSha, upper_tree, "updated"},
      // The entry script is not part of the tree's identity.
      {kSha, kTree, "shipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.git_sha + " " + c.tree_sha256);
    const ui_bundle_update::UiPin pin{c.git_sha, "index-u9.js", c.tree_sha256, std::nullopt, std::nullopt};
    const nlohmann::json fields = bundle_beacon_fields("remote_forced", pin, kShipped);
    EXPECT_EQ(fields["ui_bundle_source"], c.source);
    EXPECT_EQ(fields["ui_bundle_hash"], "index-u9.js");
    EXPECT_EQ(fields["ui_bundle_mode"], "remote_forced");
  }
}

TEST(BundleBeaconFields, shipped_pin_is_ok_only_when_its_text_names_all_three_values) {
  struct Case {
    std::string pin_json;
    bool ok;
  };
  const Case cases[] = {
      {kPinText, true},
      {"{\"git_sha\": \"" + kSha + "\", \"tree_sha256\": \"" + kTree + "\"}", false},
      {"{\"bundle_hash\": \"index-s1.js\", \"tree_sha256\": \"" + kTree + "\"}", false},
      {"{\"git_sha\": \"" + kSha + "\", \"bundle_hash\": \"index-s1.js\"}", false},
      {"", false},
  };
  const ui_bundle_update::UiPin pin{kSha, "index-s1.js", kTree, std::nullopt, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin_json);
    const ShippedBundleIdentity shipped{kSha, "index-s1.js", kTree, c.pin_json};
    EXPECT_EQ(bundle_beacon_fields("local", pin, shipped)["ui_bundle_shipped_pin_ok"], c.ok);
  }
}

}  // namespace
}  // namespace corvane::ui_bundle
