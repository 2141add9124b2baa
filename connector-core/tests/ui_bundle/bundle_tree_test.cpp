#include "ui_bundle/bundle_tree.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "diagnostics/log_line_time.hpp"
#include "support/log_test_support.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {
namespace {

using log_test::write_text;

class BundleTreeTest : public log_test::TempDirTest {};

TEST_F(BundleTreeTest, the_tree_hash_is_the_sha256_of_path_nul_content_hash_newline_lines) {
  write_text(root_ / "a.txt", "abc");
  const std::string expected_stream = std::string("a.txt") + '\0' + hash::to_hex(hash::sha256("abc")) + "\n";
  auto digest = tree_sha256(root_);
  ASSERT_TRUE(digest.ok()) << digest.error().message;
  EXPECT_EQ(expected_stream.size(), 71u);
  EXPECT_EQ(digest->tree_sha256, hash::to_hex(hash::sha256(expected_stream)));
  EXPECT_EQ(digest->files, 1u);
  EXPECT_EQ(digest->bytes, 3u);

  // Metadata and empty folders leave the hash alone; paths sort by bytes, not by walk order.
  const auto before = digest->tree_sha256;
  write_text(root_ / "PIN.json", "{}");
  write_text(root_ / "README.md", "x");
  std::filesystem::create_directories(root_ / "img" / "empty");
  write_text(root_ / "img" / ".DS_Store", "x");
  write_text(root_ / "img" / "._a.png", "x");
  EXPECT_EQ(tree_sha256(root_)->tree_sha256, before);

  write_text(root_ / "B.js", "1");
  write_text(root_ / "assets" / "bb.js", "2");
  write_text(root_ / "assets" / "b" / "c.js", "3");
  std::string stream;
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"B.js", "1"}, {"a.txt", "abc"}, {"assets/b/c.js", "3"}, {"assets/bb.js", "2"}}) {
    stream += path + '\0' + hash::to_hex(hash::sha256(content)) + "\n";
  }
  EXPECT_EQ(tree_sha256(root_)->tree_sha256, hash::to_hex(hash::sha256(stream)));
}

TEST_F(BundleTreeTest, links_and_special_files_anywhere_in_a_tree_fail_the_hash) {
  write_text(root_ / "index.html", "<html>");
  write_text(root_ / "outside.js", "evil");
  for (const auto& planted : {root_ / "assets" / "link.js", root_ / "dangling"}) {
    std::filesystem::create_directories(root_ / "assets");
    std::filesystem::create_symlink(planted == root_ / "dangling" ? root_ / "nowhere" : root_ / "outside.js",
                                    planted);
    auto digest = tree_sha256(root_);
    ASSERT_FALSE(digest.ok()) << planted;
    EXPECT_NE(digest.error().message.find("not a regular file"), std::string::npos);
    std::filesystem::remove(planted);
  }
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(tree_sha256(root_).ok());
}

TEST(BundleTree, metadata_rule_names_only_the_listed_files) {
  for (const char* path : {"PIN.json", "README.md", "assets/.gitkeep", "assets/._index.js", "assets/._", "img/.DS_Store",
                           "__MACOSX/x.png", "a/__MACOSX/b", "Thumbs.db", "index.html.pin"}) {
    EXPECT_TRUE(is_pin_metadata(path)) << path;
  }
  for (const char* path : {"assets/PIN.json", "README.txt", "_", "assets/readme.md", "x/.gitignore"}) {
    EXPECT_FALSE(is_pin_metadata(path)) << path;
  }
}

TEST(BundleTree, references_found_in_pages_scripts_and_style_sheets) {
  struct Case {
    const char* base;
    const char* text;
    ReferenceSet expected;
  };
  const Case cases[] = {
      {"index.html",
       R"(<script src="/assets/index-x.js"></script><link href='/assets/app.css'><link href="/favicon.ico">)",
       {"assets/app.css", "assets/index-x.js", "favicon.ico"}},
      {"index.html", R"(<a href="https://x.io/a"><img src="data:image/png;base64,AA"><a href="/about">)", {}},
      {"index.html", "<script src=/assets/x.js>", {"assets/x.js"}},
      {"assets/app.css", "a{b:url(fonts.woff2)} c{d:url(../img/x.png)} e{f:url(./x.png)}", {"assets/fonts.woff2"}},
      {"assets/app.css", R"(a{b:url( "/icons/a.svg?v=2#frag" )})", {"icons/a.svg"}},
      {"index.html", "a{b:url(x.png)}", {}},
      {"assets/index-x.js", "import('/assets/\"", {"assets/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_refs(c.base, c.text), c.expected) << c.text;
}

TEST(BundleTree, relative_paths_that_climb_out_are_refused) {
  EXPECT_EQ(normalize_rel("\\assets\\a.js").value(), "assets/a.js");
  EXPECT_EQ(normalize_rel("a/..").value(), "a/..");
  for (const char* refused : {"../x", "a/../b", "/..", "", "///"}) {
    auto result = normalize_rel(refused);
    ASSERT_FALSE(result.ok()) << refused;
    EXPECT_EQ(result.error().message, std::string("refusing path ") + refused);
  }
}

TEST(BundleTree, pin_documents_are_read_strictly) {
  const std::string sha(40, 'A');
  const std::string tree(64, 'f');
  const auto document = [&](const std::string& extra) {
    return R"({"git_sha":")" + sha + R"(","bundle_hash":"index-ab.js","tree_sha256":")" + tree + "\"" + extra + "}";
  };
  auto pin = parse_pin(document(R"(,"released_at":"2026")"));
  ASSERT_TRUE(pin.ok()) << pin.error().message;
  EXPECT_TRUE(pin->is_well_formed());
  EXPECT_FALSE(parse_pin(document(R"(,"git_sha":"x")")).ok());
  EXPECT_FALSE(parse_pin(document(R"(,"source":1)")).ok());
  EXPECT_FALSE(parse_pin(R"({"git_sha":"a","bundle_hash":"index-a.js"})").ok());
  auto round_trip = parse_pin(pin_json(*pin));
  ASSERT_TRUE(round_trip.ok());
  EXPECT_EQ(*round_trip, *pin);
  for (auto broken : {UiPin{std::string(39, 'a'), "index-ab.js", tree, {}, {}}, UiPin{sha, "main.js", tree, {}, {}},
                      UiPin{sha, "index.js", tree, {}, {}}, UiPin{sha, "index-ab.js", tree + "0", {}, {}}}) {
    EXPECT_FALSE(broken.is_well_formed()) << broken.git_sha << " " << broken.bundle_hash;
  }
}

// The release date travels with a staged tree's pin and is what refuses a replayed older pin.
TEST(BundleTree, a_published_pin_older_than_the_held_one_is_a_downgrade) {
  const auto dated = [](std::optional<std::string> released_at, char tree = 'f') {
    UiPin pin{std::string(40, 'a'), "index-ab.js", std::string(64, tree), {}, {}};
    pin.released_at = std::move(released_at);
    return pin;
  };
  struct Case {
    std::optional<std::string> published;
    std::optional<std::string> held;
    bool downgrade;
    char published_tree = 'f';  // the held tree is 'f'
  };
  const Case cases[] = {
      {"2026-12-01T00:00:00Z", "2026-12-02T00:00:00Z", true},
      {"2026-12-01T23:00:00-02:00", "2026-12-02T00:30:00Z", false},  // later, by its offset
      {"2026-12-02T00:00:00Z", "2026-12-02T00:00:00Z", false},
      {"2026-12-02T00:00:00Z", "2026-12-02T00:00:00Z", true, 'e'},  // the same moment, another tree
      {"2026-12-02T02:00:00+02:00", "2026-12-02T00:00:00Z", true, 'e'},  // the same moment by its offset
      {"2026-12-02T00:00:01Z", "2026-12-02T00:00:00Z", false, 'e'},
      {"2026-12-03T00:00:00Z", "2026-12-02T00:00:00Z", false},
      {"2026-12-02T01:00:00+02:00", "2026-12-01T23:30:00Z", true},  // earlier, by its offset
      {std::nullopt, "2026-12-02T00:00:00Z", true},  // an undated pin cannot show it is newer
      {"yesterday", "2026-12-02T00:00:00Z", true},
      {"2026-12-01T00:00:00Z", std::nullopt, false},  // nothing held to order by
      {"2026-12-01T00:00:00Z", "not a date", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published.value_or("(none)") + " after " + c.held.value_or("(none)"));
    EXPECT_EQ(is_older_release(dated(c.published, c.published_tree), dated(c.held)), c.downgrade);
  }
  auto written = parse_pin(pin_json(dated("2026-12-02T00:00:00Z")));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->released_at, "2026-12-02T00:00:00Z");
  EXPECT_EQ(pin_json(dated(std::nullopt)).find("released_at"), std::string::npos);
  // A date of another type is left out, not a reason to refuse the whole pin.
  auto numbered = parse_pin(R"({"git_sha":"a","bundle_hash":"index-a.js","tree_sha256":"b","released_at":7})");
  ASSERT_TRUE(numbered.ok()) << numbered.error().message;
  EXPECT_FALSE(numbered->released_at);
}

TEST(BundleTree, a_release_date_more_than_the_leeway_after_the_clock_is_dated_in_the_future) {
  const auto now = diagnostics_export::rfc3339_unix_seconds("2026-12-02T00:00:00Z");
  ASSERT_TRUE(now);
  const time::SystemTime clock{std::chrono::seconds(*now)};
  struct Case {
    std::optional<std::string> released_at;
    bool future;
  };
  const Case cases[] = {
      {"2026-12-02T01:00:00Z", false},  // the leeway's end
      {"2026-12-02T01:00:01Z", true},
      {"2026-12-02T03:00:00+02:00", false},  // 01:00 by its offset
      {"2026-12-02T01:00:01-00:00", true},
      {"2026-11-30T00:00:00Z", false},
      {"2099-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", true},
      {"not a date", false},  // the older-release rule judges an unreadable date
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    UiPin pin{std::string(40, 'a'), "index-ab.js", std::string(64, 'f'), {}, {}};
    pin.released_at = c.released_at;
    EXPECT_EQ(is_dated_after(pin, clock), c.future) << c.released_at.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvane::ui_bundle_update
