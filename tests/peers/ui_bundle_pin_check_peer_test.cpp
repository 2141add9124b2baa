// The background pin check against the fake cloud's release host over HTTPS: a good signed pin
// downloads the published tree into live.next, every fault of the host ends in its beacon with
// nothing on disk changed, no pin key means no request at all, and no pin rolled back here,
// released before the bundle in use or dated after this computer's clock is downloaded.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cloud_process.hpp"
#include "common/time.hpp"
#include "logging/diagnostic_log.hpp"
#include "support/trusted_ca.hpp"
#include "support/ui_bundle_pin.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"
#include "ui_bundle/pin_check.hpp"

namespace corvane::ui_bundle_update {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kPublishedSha = "fedcba9876543210fedcba9876543210fedcba98";

std::string read_text(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A page tree whose index refers to its entry script and a stylesheet that refers to a font.
UiPin write_page_tree(const fsys::path& tree, const std::string& git_sha, const std::string& entry) {
  write_text(tree / "index.html", "<html><head><link rel=\"stylesheet\" href=\"/assets/app.css\"></head><body>"
                                  "<script type=\"module\" src=\"/assets/" + entry + "\"></script></body></html>");
  write_text(tree / "assets" / entry, "console.log('build " + git_sha + "');");
  write_text(tree / "assets" / "app.css", "@font-face { src: url(face.woff2); }");
  write_text(tree / "assets" / "face.woff2", "wOF2");
  return testing::write_bundle_pin(tree, git_sha);
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fsys::temp_directory_path() / "corvane-pincheck-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fsys::remove_all(path_, ignored);
  }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

// Lines the process's diagnostic log gained since the mark.
class DiagnosticLines {
 public:
  DiagnosticLines() : mark_(read_text(diagnostic_log::process_log().path()).size()) {}
  std::string since_mark() const {
    const auto text = read_text(diagnostic_log::process_log().path());
    return text.size() < mark_ ? text : text.substr(mark_);  // the log may have been rotated
  }

 private:
  std::size_t mark_;
};

// What must not change when a check fails: the trees and the channel state.
struct DiskSnapshot {
  std::string live_tree;
  bool has_live_next = false;
  bool has_staging = false;
  std::string state_json;
  bool operator==(const DiskSnapshot&) const = default;
};

class PinCheckPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    published_ = write_page_tree(release_.path() / "tree", kPublishedSha, "index-pub42.js");
    cloud_.emplace(std::vector<std::string>{"--release", "127.0.0.7", "--release-tree",
                                            (release_.path() / "tree").string()});
    ASSERT_TRUE(cloud_->ready()) << cloud_->ready_line();
    trust_.emplace(cloud_->ca_file());
    ::setenv("CORVANE_RELEASE_ORIGIN", cloud_->origin("release").c_str(), 1);
    ::setenv("CORVANE_UI_PIN_KEY", cloud_->pin_key().c_str(), 1);

    // The page runs from an earlier update in live.
    current_ = write_page_tree(paths().live(), testing::kTestBundleGitSha, "index-cur1.js");
    ChannelState state;
    state.schema = 1;
    state.live_git_sha = current_.git_sha;
    state.live_tree_sha256 = current_.tree_sha256;
    ASSERT_TRUE(write_state(data_.path(), state));
  }
  void TearDown() override {
    ::unsetenv("CORVANE_RELEASE_ORIGIN");
    ::unsetenv("CORVANE_UI_PIN_KEY");
  }

  ChannelPaths paths() const { return ChannelPaths(data_.path()); }

  void run_check() {
    run_background_pin_check({}, data_.path(), [this]() -> std::optional<fsys::path> { return paths().live(); }, current_);
  }

  DiskSnapshot snapshot() const {
    auto live = tree_sha256(paths().live());
    return {live ? live->tree_sha256 : "unreadable", fsys::exists(paths().live_next()),
            fsys::exists(paths().staging()), read_text(paths().state())};
  }

  std::size_t release_requests() const { return cloud_->events("request").size(); }

  // Writes `pin`, dated `released_at`, as the PIN.json of `tree`.
  static void date_pin(const fsys::path& tree, UiPin pin, const std::string& released_at) {
    pin.released_at = released_at;
    write_text(tree / "PIN.json", pin_json(pin));
  }

  // Runs a check that must refuse the published pin before any download: `detail` in its
  // beacon, the disk as it was, and the pin the one request. Answers the lines it logged.
  std::string check_refusing(std::string_view detail) {
    const auto before = snapshot();
    const std::size_t requests_before = release_requests();
    const DiagnosticLines lines;
    run_check();
    const std::string logged = lines.since_mark();
    EXPECT_NE(logged.find(detail), std::string::npos) << logged;
    EXPECT_EQ(snapshot(), before);
    const auto requests = cloud_->events("request");
    EXPECT_EQ(requests.size(), requests_before + 1);
    if (!requests.empty()) {
      EXPECT_EQ(requests.back()["path"], "/ui-pin");
    }
    return logged;
  }

  ScratchDir release_;
  ScratchDir data_;
  UiPin published_;
  UiPin current_;
  std::optional<FakeCloudProcess> cloud_;
  std::optional<testing::TrustedCa> trust_;
};

TEST_F(PinCheckPeer, a_good_signed_pin_downloads_the_published_tree_into_live_next) {
  const DiagnosticLines lines;
  run_check();

  const auto staged = read_pin_file(paths().live_next());
  ASSERT_TRUE(staged) << lines.since_mark();
  EXPECT_EQ(staged->git_sha, kPublishedSha);
  EXPECT_EQ(staged->source, cloud_->origin("release"));
  const auto digest = tree_sha256(paths().live_next());
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->tree_sha256, published_.tree_sha256);
  EXPECT_EQ(read_text(paths().live_next() / "assets" / "face.woff2"), "wOF2");  // found through the stylesheet
  EXPECT_FALSE(fsys::exists(paths().staging()));
  EXPECT_EQ(read_pin_file(paths().live())->git_sha, current_.git_sha);
  EXPECT_NE(lines.since_mark().find("ui_bundle_updated"), std::string::npos) << lines.since_mark();
}

TEST_F(PinCheckPeer, each_fault_of_the_release_host_ends_in_its_beacon_and_changes_nothing) {
  struct Case {
    const char* fault;
    const char* event;
    const char* error;
  };
  const Case cases[] = {
      {"404", "pin_unavailable", "-> HTTP 404 Not Found"},
      {"500", "pin_unavailable", "-> HTTP 500 Internal Server Error"},
      {"silence", "pin_unavailable", "pin fetch "},
      {"duplicate_keys", "pin_unavailable", "pin parse "},
      {"bad_signature", "pin_unavailable", "pin signature does not verify"},
      {"no_signature", "pin_unavailable", "unsigned pin"},
      {"tampered", "ui_bundle_verify_failed", "verification failed"},
      {"no_commit_id", "ui_bundle_verify_failed", "entry JS does not contain git_sha"},
      {"oversize", "ui_bundle_verify_failed", "download exceeded 41943040 bytes"},
      {"endless", "ui_bundle_verify_failed", "download exceeded 41943040 bytes"},
      {"many_files", "ui_bundle_verify_failed", "too many files (>400)"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(cloud_->set_release_fault(c.fault));
    const DiagnosticLines lines;
    run_check();
    const auto logged = lines.since_mark();
    EXPECT_NE(logged.find(c.event), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
    EXPECT_EQ(logged.find("ui_bundle_updated"), std::string::npos) << logged;
    EXPECT_EQ(snapshot(), before);
  }
}

// The download's limits hold at their edges: 400 distinct paths and 40 MiB of files pass (the
// missing optional web manifest's refusal, fetched after the budget is spent, costs nothing),
// one more of either does not; an entry script naming the first 8 characters of the commit id passes,
// one naming 7 does not.
TEST_F(PinCheckPeer, the_download_limits_hold_at_their_edges) {
  const fsys::path tree = release_.path() / "tree";
  const fsys::path entry = tree / "assets" / "index-pub42.js";
  // The index, the entry script, the optional web manifest, the stylesheet and its font.
  constexpr int kPathsOfTheBaseTree = 5;
  const auto add_files = [&](int count) {
    std::string links;
    for (int i = 0; i < count; ++i) {
      const std::string name = "extra-" + std::to_string(i) + ".bin";
      write_text(tree / "assets" / name, "x");
      links += "<link rel=\"preload\" href=\"/assets/" + name + "\">\n";
    }
    write_text(tree / "index.html", read_text(tree / "index.html") + links);
  };
  // Pads the fetched files' bytes (all but index.html) to the budget plus `over`.
  const auto pad_bytes = [&](std::uint64_t over) {
    std::uint64_t fetched = 0;
    for (const auto& file : fsys::directory_iterator(tree / "assets")) fetched += fsys::file_size(file.path());
    write_text(tree / "assets" / "pad.bin", std::string(kMaxCrawlBytes - fetched + over, 'p'));
    write_text(tree / "index.html", read_text(tree / "index.html") + "<link rel=\"preload\" href=\"/assets/pad.bin\">");
  };
  const auto name_commit_prefix = [&](std::size_t length) {
    write_text(entry, std::string("console.log('build ") + std::string(kPublishedSha).substr(0, length) + "');");
  };
  struct Case {
    const char* name;
    std::function<void()> shape;
    const char* error;  // nothing: the tree is downloaded
  };
  const Case cases[] = {
      {"400 paths", [&] { add_files(kMaxCrawlFiles - kPathsOfTheBaseTree); }, nullptr},
      {"401 paths", [&] { add_files(kMaxCrawlFiles - kPathsOfTheBaseTree + 1); }, "too many files (>400)"},
      {"40 MiB", [&] { pad_bytes(0); }, nullptr},
      {"40 MiB and a byte", [&] { pad_bytes(1); }, "download exceeded 41943040 bytes"},
      {"8 characters of the commit id", [&] { name_commit_prefix(8); }, nullptr},
      {"7 characters of the commit id", [&] { name_commit_prefix(7); }, "entry JS does not contain git_sha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(tree);
    write_page_tree(tree, kPublishedSha, "index-pub42.js");
    c.shape();
    testing::write_bundle_pin(tree, kPublishedSha);
    fsys::remove_all(paths().live_next());
    const DiagnosticLines lines;
    run_check();
    const auto logged = lines.since_mark();
    if (c.error == nullptr) {
      EXPECT_NE(logged.find("ui_bundle_updated"), std::string::npos) << logged;
      EXPECT_TRUE(read_pin_file(paths().live_next()));
    } else {
      EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
      EXPECT_FALSE(fsys::exists(paths().live_next()));
    }
  }
}

TEST_F(PinCheckPeer, without_a_pin_key_no_pin_is_trusted_and_nothing_is_requested) {
  for (const char* key : {"", "   ", "bm90IGEga2V5"}) {  // unset, blank, not 32 bytes
    SCOPED_TRACE(key);
    ::setenv("CORVANE_UI_PIN_KEY", key, 1);
    const DiagnosticLines lines;
    run_check();
    EXPECT_NE(lines.since_mark().find("pin_unavailable"), std::string::npos) << lines.since_mark();
  }
  ::unsetenv("CORVANE_UI_PIN_KEY");
  run_check();
  EXPECT_EQ(release_requests(), 0u);
  EXPECT_FALSE(fsys::exists(paths().live_next()));
}

TEST_F(PinCheckPeer, a_pin_rolled_back_here_is_not_downloaded_again) {
  auto state = read_state(data_.path());
  state.remember_rolled_back({published_.git_sha, published_.tree_sha256});
  ASSERT_TRUE(write_state(data_.path(), state));
  const auto before = snapshot();
  const DiagnosticLines lines;
  run_check();

  EXPECT_NE(lines.since_mark().find("rolled_back_pin"), std::string::npos) << lines.since_mark();
  EXPECT_EQ(snapshot(), before);
  const auto requests = cloud_->events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/ui-pin");
}

// A signed pin the release host published before the one in use (replayed, say), or at the
// same moment with another tree, is refused without a download; a later one downloads and its
// tree keeps the date for the next check.
TEST_F(PinCheckPeer, a_signed_pin_released_before_the_one_in_use_is_not_downloaded) {
  date_pin(paths().live(), current_, "2026-12-10T12:00:00Z");
  current_.released_at = "2026-12-10T12:00:00Z";
  for (const char* refused : {"2026-12-09T12:00:00Z", "2026-12-10T12:00:00Z"}) {
    SCOPED_TRACE(refused);
    date_pin(release_.path() / "tree", published_, refused);
    check_refusing("older_pin");
  }
  date_pin(release_.path() / "tree", published_, "2026-12-11T12:00:00Z");
  const DiagnosticLines lines;
  run_check();
  const auto staged = read_pin_file(paths().live_next());
  ASSERT_TRUE(staged) << lines.since_mark();
  EXPECT_EQ(staged->git_sha, kPublishedSha);
  EXPECT_EQ(staged->released_at, "2026-12-11T12:00:00Z");
}

// A signed pin dated after this computer's clock would stay the newest until that day: it is
// refused without a download. A tree already held with such a date orders nothing, so the next
// real release replaces it.
TEST_F(PinCheckPeer, a_signed_pin_dated_after_the_clock_is_refused_and_such_a_held_date_orders_nothing) {
  for (const char* future : {"2099-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(future);
    date_pin(release_.path() / "tree", published_, future);
    const std::string logged = check_refusing("future_pin");
    EXPECT_NE(logged.find(std::string("published pin is dated ") + future + ", after this computer's clock"),
              std::string::npos)
        << logged;
  }

  date_pin(paths().live(), current_, "2099-01-01T00:00:00Z");
  current_.released_at = "2099-01-01T00:00:00Z";
  const std::string yesterday = time::rfc3339_utc_seconds(time::system_clock().now_system() - std::chrono::hours(24));
  date_pin(release_.path() / "tree", published_, yesterday);
  const DiagnosticLines lines;
  run_check();
  const auto staged = read_pin_file(paths().live_next());
  ASSERT_TRUE(staged) << lines.since_mark();
  EXPECT_EQ(staged->git_sha, kPublishedSha);
  EXPECT_EQ(staged->released_at, yesterday);
}

TEST_F(PinCheckPeer, without_the_pin_only_a_signed_manifest_over_https_stands_in_for_it) {
  struct Case {
    const char* name;
    const char* fault;
    bool https;
    bool updates;
    const char* error;
  };
  const Case cases[] = {
      {"bad signature", "bad_signature", true, false, "manifest signature does not verify"},
      {"missing signature", "no_signature", true, false, "unsigned manifest"},
      {"plain http", "pin_missing", false, false, "only https manifests are trusted"},
      {"good signature", "pin_missing", true, true, ""},
  };
  // The manifest's record is downloaded from the production web origin: here, the release host.
  ::setenv("CORVANE_WEB_ORIGIN", cloud_->origin("release").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    ASSERT_TRUE(cloud_->set_release_fault(c.fault));
    std::string origin = cloud_->origin("release");
    if (!c.https) origin.replace(0, std::string("https").size(), "http");
    ::setenv("CORVANE_RELEASE_ORIGIN", origin.c_str(), 1);
    const std::size_t requests_before = release_requests();
    const DiagnosticLines lines;
    run_check();
    const auto logged = lines.since_mark();
    const auto requests = cloud_->events("request");
    std::vector<std::string> asked;
    for (std::size_t i = requests_before; i < requests.size(); ++i) asked.push_back(requests[i]["path"]);
    if (c.updates) {
      ASSERT_GE(asked.size(), 3u);
      EXPECT_EQ(asked[0], "/ui-pin");
      EXPECT_EQ(asked[1], "/current");
      const auto staged = read_pin_file(paths().live_next());
      ASSERT_TRUE(staged) << logged;
      EXPECT_EQ(staged->git_sha, kPublishedSha);
      EXPECT_EQ(tree_sha256(paths().live_next())->tree_sha256, published_.tree_sha256);
      EXPECT_NE(logged.find("ui_bundle_updated"), std::string::npos) << logged;
      continue;
    }
    EXPECT_NE(logged.find("pin_unavailable"), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
    EXPECT_EQ(snapshot(), before);
    // Nothing but the pin and the manifest is asked for: no file of the tree is downloaded.
    for (const auto& path : asked) EXPECT_TRUE(path == "/ui-pin" || path == "/current") << path;
    if (!c.https) {
      EXPECT_TRUE(asked.empty());
    }
  }
  ::unsetenv("CORVANE_WEB_ORIGIN");
}

}  // namespace
}  // namespace corvane::ui_bundle_update
