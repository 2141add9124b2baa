// The catalogue commands from the page over a catalogue the engine scanned: the version and
// diff, the artist edit, the album delete, removing a source, the cover reads and the page's
// own folder scan, each through the command table.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../corvane-local/tests/support/tag_fixtures.hpp"
#include "command_handler.hpp"
#include "routed_command.hpp"
#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "covers/cover_cache.hpp"
#include "covers/proxy_cover_providers.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "lib/vips/image.hpp"
#include "platform/shell.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/library_engine_reset.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using routed_command::Answer;

class LibraryCatalogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-catalog-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    test_support::reset_library_engine_state(*library_->core);
    library_->core->scan_timings.watch_period = 20ms;
    runtime::Options options;
    options.worker_threads = 1;
    options.blocking_threads = 3;
    options.name = "catalog-cmd-test";
    runtime_ = std::make_shared<runtime::Runtime>(options);
    state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  }
  void TearDown() override {
    runtime_->shutdown(2000ms);
    test_support::reset_library_engine_state(*library_->core);
    for (const char* name : {"CORVANE_SUPPORT_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void write_album(const fs::path& folder, const std::string& artist, const std::string& album, int tracks) {
    fs::create_directories(folder);
    for (int t = 1; t <= tracks; ++t) {
      local::testing::write_file(
          folder / (std::to_string(t) + ".flac"),
          local::testing::flac_file({"TITLE=Track " + std::to_string(t), "ARTIST=" + artist, "ALBUMARTIST=" + artist,
                                     "ALBUM=" + album, "TRACKNUMBER=" + std::to_string(t)},
                                    44100 + static_cast<std::uint64_t>(t)));
    }
  }
  static std::string jpeg_bytes() {
    auto jpeg = vips::encode_gradient_image(64, 48, 3, vips::Format::Jpeg);
    EXPECT_TRUE(jpeg.ok());
    return jpeg.ok() ? std::string(jpeg->begin(), jpeg->end()) : std::string();
  }

  Answer call(const std::string& name, const json& args) {
    CommandContext context;
    context.state = state_;
    context.runtime = runtime_;
    context.library = library_;
    return routed_command::call(name, args, context);
  }
  Answer ok(const std::string& name, const json& args) {
    Answer answer = call(name, args);
    EXPECT_TRUE(answer.resolved) << name << ": " << answer.value.dump();
    return answer;
  }

  json add_and_scan(const fs::path& folder) {
    const json source = ok("local_library_add_source", {{"input", {{"path", folder.string()}}}}).value["source"];
    ok("local_library_scan_sources", {{"sources", json::array({{{"id", source["id"]}, {"path", source["path"]}}})}});
    // The cover passes that follow a scan write to the catalogue too; let them finish first.
    EXPECT_TRUE(local_core_adapter::wait_for_post_scan_tasks(*library_->core, 30s));
    return source;
  }
  // The clean-up passes and the stable-id refresh run after the reply; the version settles after them.
  void rescan(const json& source) {
    ok("local_library_rescan_source", {{"id", source["id"]}});
    EXPECT_TRUE(local_core_adapter::wait_for_post_scan_tasks(*library_->core, 30s));
  }
  std::int64_t version() { return ok("local_library_get_version", json::object()).value["version"].get<std::int64_t>(); }
  // The version once the work that follows a scan or an edit has stopped raising it: unchanged
  // for half a second (at most 10 s of waiting).
  std::int64_t settled_version() {
    std::int64_t seen = version();
    for (auto quiet_since = std::chrono::steady_clock::now(), deadline = quiet_since + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (const std::int64_t now = version(); now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since >= std::chrono::milliseconds(500)) {
        break;
      }
    }
    return seen;
  }
  std::int64_t count(const std::string& sql) {
    auto db = local_library::commands::open_db(*library_->core);
    EXPECT_TRUE(db.ok());
    auto value = db->query_one<std::int64_t>(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }
  json album_titled(const std::string& title) {
    const json page = ok("local_library_get_albums", {{"params", {{"limit", 100}}}}).value;
    for (const auto& album : page["albums"]) {
      if (album["title"] == title) return album;
    }
    return nullptr;
  }

  fs::path root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<local_library::LibraryRuntime> library_ = test_support::library_with_own_engine();
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(LibraryCatalogCommandsTest, an_artist_edit_shows_in_the_reads_and_raises_the_version_once) {
  write_album(root_ / "Music" / "A", "Old Name", "First", 2);
  add_and_scan(root_ / "Music");
  const json artists = ok("local_library_get_artists", json::object()).value;
  ASSERT_FALSE(artists["artists"].empty()) << artists.dump();
  const std::string id = artists["artists"][0]["id"];
  const std::int64_t before = version();

  const Answer edited = ok("local_library_update_artist", {{"id", id}, {"name", "New Name"}, {"sortName", "name, new"}});
  EXPECT_EQ(edited.value["fields_updated"], (json{"name", "sort_name"}));
  EXPECT_GT(edited.value["new_catalog_version"].get<std::int64_t>(), before);
  // Work that follows the scan (cover passes, enrichment) may raise the version again.
  EXPECT_GE(version(), edited.value["new_catalog_version"].get<std::int64_t>());
  EXPECT_EQ(ok("local_library_get_artist", {{"id", id}}).value["artist"]["name"], "New Name");
  const std::int64_t row = edited.value["id"];
  EXPECT_EQ(count("SELECT user_edited FROM artists WHERE id = " + std::to_string(row)), 1);

  // The enrichment time alone is not the user's edit.
  ASSERT_TRUE(local_library::commands::open_db(*library_->core)
                  ->execute("UPDATE artists SET user_edited = 0")
                  .ok());
  const Answer stamped = ok("local_library_update_artist", {{"id", id}, {"enrichmentAttemptedAt", "2026-01-01"}});
  EXPECT_EQ(stamped.value["fields_updated"], (json{"enrichment_attempted_at"}));
  EXPECT_EQ(count("SELECT user_edited FROM artists WHERE id = " + std::to_string(row)), 0);

  struct Case {
    const char* what;
    json args;
    std::string error_start;
  };
  const std::vector<Case> refusals = {
      {"unknown stable id", {{"id", "local:artist:00000000deadbeef"}, {"name", "x"}}, "artist not found ("},
      {"decimal id of no row", {{"id", "987654"}, {"name", "x"}}, "artist not found (987654): Query returned no rows"},
      {"empty patch for no row", {{"id", "987654"}}, "artist not found (987654)"},
      {"mistyped field", {{"id", id}, {"name", 5}}, "invalid args `name` for command `local_library_update_artist`"},
  };
  const std::int64_t settled = settled_version();
  for (const Case& c : refusals) {
    const Answer refused = call("local_library_update_artist", c.args);
    EXPECT_FALSE(refused.resolved) << c.what;
    EXPECT_EQ(refused.value.get<std::string>().rfind(c.error_start, 0), 0u) << c.what << ": " << refused.value.dump();
  }
  {
    local_library::scan_session::ScanSessionDepth scanning(*library_->core);
    const Answer busy = call("local_library_update_artist", {{"id", id}, {"name", "During Scan"}});
    EXPECT_FALSE(busy.resolved);
    EXPECT_EQ(json::parse(busy.value.get<std::string>())["code"], "library_busy_scanning");
  }
  EXPECT_EQ(version(), settled);
  EXPECT_EQ(ok("local_library_get_artist", {{"id", id}}).value["artist"]["name"], "New Name");
}

TEST_F(LibraryCatalogCommandsTest, an_album_edit_takes_the_first_usable_cover_and_refuses_out_of_range_numbers) {
  write_album(root_ / "Music" / "A", "Artist", "First", 1);
  add_and_scan(root_ / "Music");
  const json album = album_titled("First");
  ASSERT_TRUE(album.is_object());
  const std::string id = album["id"];

  // A cover file outside the library is not read; the bytes given beside it are the cover.
  fs::create_directories(root_ / "elsewhere");
  const std::string jpeg = jpeg_bytes();
  local::testing::write_file(root_ / "elsewhere" / "cover.jpg", local::testing::Bytes(jpeg.begin(), jpeg.end()));
  const Answer edited = ok("local_library_update_album",
                           {{"id", id},
                            {"coverPath", (root_ / "elsewhere" / "cover.jpg").string()},
                            {"coverBytesB64", base64::encode(std::string_view(jpeg))},
                            {"coverMime", "image/jpeg"}});
  EXPECT_EQ(edited.value["fields_updated"], (json{"cover_art"})) << edited.value.dump();
  EXPECT_TRUE(edited.value.contains("cover_hash")) << edited.value.dump();

  struct Case {
    const char* what;
    json args;
    std::string error_start;
  };
  const std::vector<Case> refusals = {
      {"year past 32 bits", {{"id", id}, {"year", 5000000000LL}}, "invalid args `year` for command `local_library_update_album`"},
      {"disc count past 32 bits",
       {{"id", id}, {"discCount", 2147483648LL}},
       "invalid args `discCount` for command `local_library_update_album`"},
      {"the cover address is read before the cover file",
       {{"id", id}, {"coverPath", 1}, {"coverUrl", 2}},
       "invalid args `coverUrl` for command `local_library_update_album`"},
  };
  for (const Case& c : refusals) {
    const Answer refused = call("local_library_update_album", c.args);
    EXPECT_FALSE(refused.resolved) << c.what;
    EXPECT_EQ(refused.value.get<std::string>().rfind(c.error_start, 0), 0u) << c.what << ": " << refused.value.dump();
  }
}

TEST_F(LibraryCatalogCommandsTest, deleting_an_album_removes_its_rows_only_and_keeps_the_files) {
  write_album(root_ / "Music" / "Keep", "Artist K", "Kept", 2);
  write_album(root_ / "Music" / "Gone", "Artist G", "Deleted", 3);
  add_and_scan(root_ / "Music");
  const json album = album_titled("Deleted");
  ASSERT_TRUE(album.is_object());
  const std::int64_t before = version();

  const Answer deleted = ok("local_library_delete_album", {{"id", album["id"]}});
  EXPECT_EQ(deleted.value["albumId"], album["id"]);
  EXPECT_EQ(deleted.value["tracksDeleted"], 3);
  EXPECT_EQ(deleted.value["filesDeleted"], 3);
  EXPECT_GT(deleted.value["catalogVersion"].get<std::int64_t>(), before);
  EXPECT_TRUE(album_titled("Deleted").is_null());
  EXPECT_TRUE(album_titled("Kept").is_object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM artists WHERE name = 'Artist G'"), 0);
  EXPECT_TRUE(fs::exists(root_ / "Music" / "Gone" / "1.flac"));

  const Answer again = call("local_library_delete_album", {{"id", album["id"]}});
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.value, "album not found for id '" + album["id"].get<std::string>() + "'");
  // A scan in progress does not refuse the delete.
  const json kept_id = album_titled("Kept")["id"];
  {
    local_library::scan_session::ScanSessionDepth scanning(*library_->core);
    const Answer during_scan = ok("local_library_delete_album", {{"id", kept_id}});
    EXPECT_EQ(during_scan.value["tracksDeleted"], 2);
  }
  EXPECT_TRUE(album_titled("Kept").is_null());
}

TEST_F(LibraryCatalogCommandsTest, removing_a_source_clears_only_its_rows_and_drops_it_from_the_list) {
  write_album(root_ / "Music" / "A", "Artist A", "In Music", 2);
  write_album(root_ / "Music Archive" / "B", "Artist B", "In Archive", 2);
  const json music = add_and_scan(root_ / "Music");
  add_and_scan(root_ / "Music Archive");
  ASSERT_TRUE(album_titled("In Music").is_object());

  // A source whose rows cannot be cleared stays listed: dropped from the list, its rows could
  // no longer be cleared by anything, since clearing finds a source's folder through the list.
  {
    auto db = local_library::commands::open_db(*library_->core);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER hold_tracks BEFORE DELETE ON tracks BEGIN SELECT RAISE(ABORT, 'tracks held'); END")
                    .ok());
  }
  const Answer refused = call("local_library_remove_source", {{"id", music["id"]}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.value.dump().find("tracks held"), std::string::npos) << refused.value.dump();
  EXPECT_EQ(ok("local_library_list_sources", json::object()).value["sources"].size(), 2u);
  EXPECT_TRUE(album_titled("In Music").is_object());
  {
    auto db = local_library::commands::open_db(*library_->core);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("DROP TRIGGER hold_tracks").ok());
  }

  const Answer removed = ok("local_library_remove_source", {{"id", music["id"]}});
  EXPECT_EQ(removed.value, (json{{"removed", 1}, {"success", true}}));
  EXPECT_TRUE(album_titled("In Music").is_null());
  EXPECT_TRUE(album_titled("In Archive").is_object());
  const json listed = ok("local_library_list_sources", json::object()).value["sources"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], (root_ / "Music Archive").string());

  EXPECT_EQ(ok("local_library_remove_source", {{"id", "no-such-source"}}).value["removed"], 0);
  EXPECT_EQ(ok("local_library_list_sources", json::object()).value["sources"].size(), 1u);
}

TEST_F(LibraryCatalogCommandsTest, cover_reads_answer_by_reference_and_only_inside_the_library) {
  const std::string jpeg = jpeg_bytes();
  write_album(root_ / "Music" / "A", "Artist", "With Cover", 1);
  local::testing::write_file(root_ / "Music" / "A" / "folder.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  fs::create_directories(root_ / "Music" / "B" / "Scans");
  local::testing::write_file(root_ / "Music" / "B" / "Scans" / "front.jpg",
                             std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  fs::create_directories(root_ / "Outside");
  local::testing::write_file(root_ / "Outside" / "folder.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  fs::create_symlink(root_ / "Outside", root_ / "Music" / "link-out");
  add_and_scan(root_ / "Music");

  // From a folder: a sidecar, one in an art sub-folder; outside the sources nothing, by
  // whatever road the path takes there.
  struct PathCase {
    fs::path path;
    bool found;
  };
  const std::vector<PathCase> paths = {
      {root_ / "Music" / "A", true},
      {root_ / "Music" / "B", true},
      {root_ / "Music" / "A" / "1.flac", false},
      {root_ / "Outside", false},
      {root_ / "Music" / ".." / "Outside", false},
      {root_ / "Music" / "link-out", false},
      {root_ / "music" / "A", false},
  };
  for (const PathCase& c : paths) {
    const Answer answer = ok("read_cover_art_from_path", {{"albumPath", c.path.string()}});
    EXPECT_EQ(answer.value.is_object(), c.found) << c.path << ": " << answer.value.dump();
    if (c.found) {
      EXPECT_EQ(answer.value["mime_type"], "image/jpeg");
      EXPECT_EQ(*base64::decode(answer.value["data"].get<std::string>()), jpeg);
    }
  }

  // By reference: the album's id, in a batch with a blank and an unknown reference.
  const json album = album_titled("With Cover");
  ASSERT_TRUE(album.is_object());
  const Answer one = ok("read_cover_art_for_album", {{"albumId", album["id"]}});
  ASSERT_TRUE(one.value.is_object()) << one.value.dump();
  const Answer batch = ok("read_cover_art_batch", {{"hashes", {album["id"], "  ", std::string(64, 'b'), album["id"]}}});
  ASSERT_EQ(batch.value.size(), 4u);
  EXPECT_EQ(batch.value[0], one.value);
  EXPECT_TRUE(batch.value[1].is_null());
  EXPECT_TRUE(batch.value[2].is_null());
  EXPECT_EQ(batch.value[3], one.value);
  EXPECT_EQ(ok("read_cover_art_batch", {{"hashes", json::array()}}).value, json::array());
  EXPECT_FALSE(call("read_cover_art_batch", {{"hashes", {1, 2}}}).resolved);

  // One artwork row by its hash, as stored (lower case) only.
  auto db = local_library::commands::open_db(*library_->core);
  ASSERT_TRUE(db.ok());
  auto hash = db->query_optional<std::string>("SELECT hash FROM artwork LIMIT 1");
  ASSERT_TRUE(hash.ok() && hash->has_value()) << "the scan stored no artwork row";
  const Answer bytes = ok("local_library_get_artwork_bytes", {{"artworkId", **hash}});
  EXPECT_FALSE(bytes.value["dataBase64"].get<std::string>().empty());
  EXPECT_FALSE(bytes.value["mime"].get<std::string>().empty());
  std::string upper = **hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Answer missing = call("local_library_get_artwork_bytes", {{"artworkId", upper}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value, "artwork not found: " + upper);
}

TEST_F(LibraryCatalogCommandsTest, a_cover_linked_outside_the_library_or_not_an_image_is_never_served) {
  const std::string secret = "root:$6$salt$hash:19000:0:99999:7:::\n" + std::string(300, 's');
  local::testing::write_file(root_ / "Private" / "shadow", std::vector<std::uint8_t>(secret.begin(), secret.end()));
  write_album(root_ / "Music" / "Linked", "Artist", "Linked Cover", 1);
  fs::create_symlink(root_ / "Private" / "shadow", root_ / "Music" / "Linked" / "cover.jpg");
  write_album(root_ / "Music" / "Text", "Artist", "Text Cover", 1);
  local::testing::write_file(root_ / "Music" / "Text" / "cover.jpg", std::vector<std::uint8_t>(secret.begin(), secret.end()));
  add_and_scan(root_ / "Music");
  ASSERT_TRUE(album_titled("Linked Cover").is_object());

  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), 0);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root_ / "data" / "cover_cache", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    EXPECT_FALSE(it->is_regular_file()) << it->path();
  }

  // The proxy's cover routes (no token needed) find nothing, by row id or by the bytes' hash.
  proxy::ProxyContext context;
  cover_serve::add_cover_providers(context.providers, library_->core);
  const std::string hash = cover_cache::sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  for (const std::string& target : std::vector<std::string>{"/artwork/1", "/artwork/" + hash, "/cover/1", "/cover/" + hash}) {
    const proxy::Request request = proxy::parse_request_head("GET " + target + " HTTP/1.1\r\nHost: 192.168.1.2\r\n\r\n");
    const proxy::Reply reply = proxy::handle_request(context, request, proxy::Peer{"192.168.1.50", 40000});
    EXPECT_EQ(reply.head, proxy::kNotFound) << target;
    EXPECT_EQ(reply.body.find("root:"), std::string::npos) << target;
  }

  // The page's folder read refuses each, saying why.
  struct Refusal {
    fs::path folder;
    std::string reason;
  };
  for (const Refusal& c : {Refusal{root_ / "Music" / "Linked", "resolves outside the library folders"},
                           Refusal{root_ / "Music" / "Text", "is not an image"}}) {
    const Answer refused = call("read_cover_art_from_path", {{"albumPath", c.folder.string()}});
    EXPECT_FALSE(refused.resolved) << c.folder;
    const std::string text = refused.value.is_string() ? refused.value.get<std::string>() : refused.value.dump();
    EXPECT_EQ(text.rfind("cover refused: " + (c.folder / "cover.jpg").string() + " " + c.reason, 0), 0u) << text;
  }

  // An artwork row that points at the link (as a catalogue written before this check could
  // hold) is refused too.
  auto db = local_library::commands::open_db(*library_->core);
  ASSERT_TRUE(db.ok());
  const std::string link = (root_ / "Music" / "Linked" / "cover.jpg").string();
  ASSERT_TRUE(db->execute("INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) "
                          "VALUES (7, 'folder', 'image/jpeg', ?1, ?2, 'x')",
                          link, hash)
                  .ok());
  const Answer bytes = call("local_library_get_artwork_bytes", {{"artworkId", "7"}});
  EXPECT_FALSE(bytes.resolved);
  EXPECT_EQ(bytes.value, "artwork refused: " + link + " resolves outside the cover cache and the library folders");
}

TEST_F(LibraryCatalogCommandsTest, version_diff_capabilities_and_health_answer_from_the_page) {
  write_album(root_ / "Music" / "A", "Artist", "Album", 1);
  const json source = add_and_scan(root_ / "Music");
  // A second scan first, so that the log surely holds changes below the version the diff
  // starts from (whether the first scan was logged depends on when the catalogue's change
  // triggers were laid).
  write_album(root_ / "Music" / "B", "Artist", "Second", 1);
  rescan(source);
  const std::int64_t before = version();
  write_album(root_ / "Music" / "C", "Artist", "Third", 1);
  rescan(source);
  const json diff = ok("local_library_get_diff", {{"sinceVersion", before}}).value;
  EXPECT_FALSE(diff.contains("fullResync"));
  EXPECT_EQ(diff["version"], version());
  EXPECT_FALSE(diff["added"].empty());
  EXPECT_EQ(ok("local_library_get_diff", {{"sinceVersion", nullptr}}).value["fullResync"], true);
  const Answer mistyped = call("local_library_get_diff", {{"sinceVersion", "3"}});
  EXPECT_FALSE(mistyped.resolved);
  EXPECT_EQ(mistyped.value.get<std::string>().rfind("invalid args `sinceVersion` for command `local_library_get_diff`", 0), 0u);

  const json flags = ok("local_library_get_capabilities", json::object()).value;
  EXPECT_EQ(flags.size(), 8u);
  for (const auto& [key, value] : flags.items()) EXPECT_EQ(value, true) << key;
  const json health = ok("local_library_get_health_status", json::object()).value;
  EXPECT_EQ(health["albumsWithZeroPresentTracks"], 0);
  EXPECT_TRUE(health.contains("source_last_verified"));
}

TEST_F(LibraryCatalogCommandsTest, a_scan_turns_tags_left_staged_in_another_source_into_albums) {
  write_album(root_ / "Music" / "A", "Artist A", "Album A", 1);
  write_album(root_ / "Music" / "B", "Artist B", "Album B", 1);
  const json a = add_and_scan(root_ / "Music" / "A");
  add_and_scan(root_ / "Music" / "B");
  // A file of B whose tags were staged and whose tag-reading job is gone (a scan that ended
  // between the two).
  const fs::path left = root_ / "Music" / "B" / "2.flac";
  local::testing::write_file(left, local::testing::flac_file({"TITLE=Left Staged"}, 44100));
  local::scanner::tags::TrackTags tags;
  tags.title = "Left Staged";
  tags.album = "Album B";
  tags.album_artist = "Artist B";
  tags.artists = {"Artist B"};
  tags.track_number = 2;
  const auto tags_json = local::scanner::tags::encode_staged_tags(tags);
  ASSERT_TRUE(tags_json.ok());
  {
    auto db = local_library::commands::open_db(*library_->core);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
                            "size_bytes, modified_at, status) SELECT folder_id, ?1, ?2, '2.flac', '2.flac', 'flac', 1, "
                            "'2024-01-01T00:00:00+00:00', 'present' FROM files WHERE absolute_path LIKE '%/B/1.flac'",
                            left.string(), local::paths::canonical_path_key(left.string()))
                    .ok());
    ASSERT_TRUE(db->execute("INSERT INTO staged_tags(file_id, folder_id, tags_json, created_at) SELECT id, folder_id, "
                            "?1, '2024-01-01T00:00:00Z' FROM files WHERE absolute_path = ?2",
                            *tags_json, left.string())
                    .ok());
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 1);

  ok("local_library_scan_sources", {{"sources", json::array({{{"id", a["id"]}, {"path", a["path"]}}})}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count("SELECT COUNT(*) FROM tracks WHERE title = 'Left Staged'") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title = 'Left Staged'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);
}

TEST_F(LibraryCatalogCommandsTest, the_folder_scan_keeps_the_covers_it_finds_in_the_cover_cache) {
  // A shell built and not run: the scan's events reach no page.
  auto shell = platform::shell::Builder("com.quentra.corvane.test").data_dir(root_ / "shell").build();
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  const std::string embedded = jpeg_bytes();
  auto folder_image = vips::encode_gradient_image(80, 60, 3, vips::Format::Jpeg);
  ASSERT_TRUE(folder_image.ok());
  const fs::path music = root_ / "Music";
  fs::create_directories(music / "Tagged");
  local::testing::Bytes apic{0};
  local::testing::append(apic, std::string_view("image/jpeg"));
  apic.insert(apic.end(), {0, 3, 0});
  local::testing::append(apic, std::string_view(embedded));
  local::testing::write_file(music / "Tagged" / "1.mp3",
                             local::testing::mp3_file(local::testing::id3v2_tag(3, {local::testing::text_frame("TIT2", "One", 0),
                                                                                    {"APIC", apic}}),
                                                      40));
  write_album(music / "Foldered", "Artist", "Album", 1);
  local::testing::write_file(music / "Foldered" / "folder.jpg", *folder_image);

  CommandContext context;
  context.state = state_;
  context.runtime = runtime_;
  context.library = library_;
  context.app = shell->handle();
  const Answer answer = routed_command::call("scan_library", {{"paths", {music.string()}}}, context);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["total_tracks"], 2);
  const std::string folder_bytes(folder_image->begin(), folder_image->end());
  for (const std::string* image : {&embedded, &folder_bytes}) {
    const std::string hash = cover_cache::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(image->data()), image->size()));
    EXPECT_TRUE(fs::exists(cover_cache::cover_path(hash, "jpg"))) << hash;
  }
}

TEST_F(LibraryCatalogCommandsTest, the_folder_scan_needs_sources_and_an_application_and_cancel_answers_null) {
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), "scan_library requires either 'sources' or 'paths'"},
      {{{"paths", "/x"}}, "invalid args `paths` for command `scan_library`: expected a list"},
      {{{"sources", {{{"path", "/x"}}}}}, "invalid args `sources` for command `scan_library`: missing field `id`"},
      {{{"paths", {(root_ / "Music").string()}}}, "failed to resolve app data dir: no application handle"},
  };
  for (const Case& c : cases) {
    const Answer answer = call("scan_library", c.args);
    EXPECT_FALSE(answer.resolved) << c.args.dump();
    EXPECT_EQ(answer.value, c.error) << c.args.dump();
  }
  const Answer cancelled = call("cancel_scan", json::object());
  EXPECT_TRUE(cancelled.resolved);
  EXPECT_TRUE(cancelled.value.is_null());
}

}  // namespace
}  // namespace corvane::app
