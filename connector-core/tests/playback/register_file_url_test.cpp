// The playback jail and the registration of a local file for the web view's player: files
// under a library folder pass, the catalogue's present files pass, and everything else (a
// sibling folder sharing the folder's name's beginning, "..", a link leading out, a letter-case
// variant, a system root as library folder, no folders at all) is refused.

#include <fstream>

#include <gtest/gtest.h>

#include "../local_library/commands/scanned_catalog_fixture.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "playback/register_file_url.hpp"
#include "proxy/port_state.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::playback {
namespace {

namespace fs = std::filesystem;
namespace jail = local_library::playback_jail;

class RegisterFileUrlTest : public local_library::test::ScannedCatalogTest {
 protected:
  void SetUp() override {
    ScannedCatalogTest::SetUp();
    music_ = fs::canonical(root_) / "Music";
    put(music_ / "A/Alpha/01.flac", local_library::test::track_tags("One", "Artist A", "Alpha", 1));
    outside_ = fs::canonical(root_) / "Music Archive" / "x.flac";
    put(outside_, local_library::test::track_tags("Out", "Artist B", "Beta", 1));
    state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    auto locked = state_->lock();
    locked.value()->proxy_port = 8888;
  }
  void set_roots(std::vector<fs::path> roots) {
    auto locked = state_->lock();
    locked.value()->canonical_jail_paths = std::move(roots);
  }

  fs::path music_;
  fs::path outside_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(RegisterFileUrlTest, only_files_of_the_library_get_a_loopback_stream_url) {
  set_roots({music_});
  auto url = register_file_url(*state_, core(), (music_ / "A/Alpha/01.flac").string());
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:8888/stream/")) << *url;

  fs::create_directory_symlink(outside_.parent_path(), music_ / "link");
  const std::string dotdot = (music_ / ".." / "Music Archive" / "x.flac").string();
  for (const std::string& refused : {outside_.string(), dotdot, (music_ / "link" / "x.flac").string()}) {
    auto answer = register_file_url(*state_, core(), refused);
    ASSERT_FALSE(answer.ok()) << refused;
    EXPECT_EQ(answer.error().message, kOutsideLibraryError) << refused;
  }
  auto missing = register_file_url(*state_, core(), (music_ / "nope.flac").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("File not found:")) << missing.error().message;

  // A system root is never a library folder, and no folders at all refuses too.
  for (const auto& roots : {std::vector<fs::path>{"/"}, std::vector<fs::path>{}}) {
    set_roots(roots);
    auto answer = register_file_url(*state_, core(), (music_ / "A/Alpha/01.flac").string());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, kOutsideLibraryError);
  }
}

TEST_F(RegisterFileUrlTest, jail_compares_whole_components_case_sensitively_and_asks_the_catalogue) {
  const fs::path file = music_ / "A/Alpha/01.flac";
  struct Case {
    fs::path root;
    bool allowed;
  };
  const Case cases[] = {
      {music_, true},
      {music_.string() + "/", true},
      {music_ / "A", true},
      {fs::canonical(root_) / "music", false},
      {fs::canonical(root_) / "Mus", false},
      {"/", false},
      {"/usr", false},
  };
  for (const Case& c : cases) {
    auto allowed = jail::file_allowed_for_library_playback(core(), file, {c.root});
    ASSERT_TRUE(allowed.ok()) << allowed.error().message;
    EXPECT_EQ(*allowed, c.allowed) << c.root;
  }
  // Once scanned, the catalogue's present file passes without a folder; a missing one does not.
  scan_folder(music_);
  EXPECT_TRUE(*jail::file_allowed_for_library_playback(core(), file, {}));
  auto db = writable();
  ASSERT_TRUE(db.exec("UPDATE files SET status = 'missing'").ok());
  EXPECT_FALSE(*jail::file_allowed_for_library_playback(core(), file, {}));
}

}  // namespace
}  // namespace corvane::playback
