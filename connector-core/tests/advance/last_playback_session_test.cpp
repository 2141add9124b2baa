#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "advance/last_playback_session.hpp"
#include "advance/zone_restore.hpp"
#include "common/fs.hpp"

namespace corvane {
namespace {

using last_playback_session::LastPlaybackSession;

class LastSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-last-session-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    recorder_.emplace(dir_);
  }
  void TearDown() override {
    recorder_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::optional<last_playback_session::SessionRecorder> recorder_;
};

TEST(LastSessionMerge, a_new_zone_never_inherits_the_old_zones_name_or_type) {
  const LastPlaybackSession kitchen{"uuid:k", "Kitchen", "upnp", 30};
  struct Case {
    std::string id, name, type;
    std::optional<std::uint8_t> volume;
    LastPlaybackSession expected;
  };
  for (const Case& c : {
           Case{"uuid:k", "", "", std::nullopt, {"uuid:k", "Kitchen", "upnp", 30}},
           Case{"uuid:k", "Kitchen 2", "", 40, {"uuid:k", "Kitchen 2", "upnp", 40}},
           Case{"uuid:new", "", "", std::nullopt, {"uuid:new", "", "", 30}},
           Case{"uuid:new", "Den", "bluesound", std::nullopt, {"uuid:new", "Den", "bluesound", 30}},
       }) {
    EXPECT_EQ(last_playback_session::merged(kitchen, c.id, c.name, c.type, c.volume), c.expected) << c.id << c.name;
  }
  EXPECT_EQ(last_playback_session::merged(std::nullopt, "z", "Zone", "", std::nullopt),
            (LastPlaybackSession{"z", "Zone", "", std::nullopt}));
}

TEST(LastSessionFile, read_form_rejects_bad_records) {
  using last_playback_session::from_text;
  EXPECT_EQ(from_text(R"({"zone_id":"a","zone_name":"A"})"), (LastPlaybackSession{"a", "A", "", std::nullopt}));
  EXPECT_EQ(from_text(R"({"zone_id":"a","zone_name":"A","zone_type":"upnp","volume":null,"x":1})"),
            (LastPlaybackSession{"a", "A", "upnp", std::nullopt}));
  EXPECT_FALSE(from_text(R"({"zone_id":"a","zone_name":"A","volume":300})"));
  EXPECT_FALSE(from_text(R"({"zone_id":"a"})"));
  EXPECT_FALSE(from_text("not json"));
  EXPECT_EQ(last_playback_session::to_text({"a", "A", "upnp", 7}, true),
            "{\n  \"zone_id\": \"a\",\n  \"zone_name\": \"A\",\n  \"zone_type\": \"upnp\",\n  \"volume\": 7\n}");
  EXPECT_EQ(last_playback_session::to_text({"a", "A", "", std::nullopt}, false),
            R"({"zone_id":"a","zone_name":"A","zone_type":""})");
}

TEST_F(LastSessionTest, notes_are_merged_in_order_and_blank_ids_change_nothing) {
  recorder_->note("uuid:k", "Kitchen", "upnp", std::nullopt);
  recorder_->note_volume(25);
  recorder_->note("   ", "Ignored", "", std::nullopt);
  recorder_->flush_pending_writes();
  EXPECT_EQ(last_playback_session::load(dir_), (LastPlaybackSession{"uuid:k", "Kitchen", "upnp", 25}));
  recorder_->persist("uuid:d", "Den", std::nullopt, std::nullopt);
  EXPECT_EQ(last_playback_session::load(dir_), (LastPlaybackSession{"uuid:d", "Den", "", 25}));
  EXPECT_FALSE(last_playback_session::save(dir_, {" ", "x", "", std::nullopt}));
}

TEST_F(LastSessionTest, writes_still_queued_are_done_before_the_recorder_goes) {
  {
    last_playback_session::SessionRecorder recorder(dir_);
    for (int volume = 1; volume <= 20; ++volume) {
      recorder.note("uuid:k", "Kitchen", "upnp", static_cast<std::uint8_t>(volume));
    }
  }
  EXPECT_EQ(last_playback_session::load(dir_), (LastPlaybackSession{"uuid:k", "Kitchen", "upnp", 20}));
}

TEST_F(LastSessionTest, a_writer_killed_mid_save_leaves_the_old_or_the_new_record) {
  const LastPlaybackSession old_record{"uuid:old", "Old", "upnp", 10};
  ASSERT_TRUE(last_playback_session::save(dir_, old_record));
  // Near the size limit, so that a save takes long enough to be cut short.
  const LastPlaybackSession new_record{"uuid:new", std::string(60000, 'n'), "upnp", 20};
  EXPECT_FALSE(last_playback_session::save(dir_, {"uuid:big", std::string(70000, 'n'), "upnp", 20}));
  EXPECT_EQ(last_playback_session::load(dir_), old_record);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)last_playback_session::save_to(last_playback_session::file_path(dir_), new_record);
    }
    usleep(static_cast<useconds_t>(500 + round * 300));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const auto loaded = last_playback_session::load(dir_);
    ASSERT_TRUE(loaded) << "round " << round;
    EXPECT_TRUE(*loaded == old_record || *loaded == new_record) << "round " << round;
  }
}

TEST(LastSessionSeed, names_from_devices_are_written_as_script_literals) {
  const std::string name = "Tom's \\ \n\r \xE2\x80\xA8 </script>";
  const std::string script = last_playback_session::seed::localstorage_seed_js({"id'1", name, "", std::nullopt});
  EXPECT_NE(script.find(R"(var id="id'1";)"), std::string::npos);
  EXPECT_NE(script.find(R"(name:"Tom's \\ \n\r \u2028 </script>",type:"upnp")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(if("")localStorage)"), std::string::npos);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 6);
  const std::string with_volume = last_playback_session::seed::localstorage_seed_js({"a", "A", "upnp", 40});
  EXPECT_NE(with_volume.find(R"(if("40")localStorage.setItem('corvane_saved_zone_volume',"40");)"), std::string::npos);
  const std::string restore = zone_restore::restore_script({"a", "A", "upnp", std::nullopt}, "uuid:x'y");
  EXPECT_NE(restore.find(R"({detail:{zoneId:"uuid:x'y",volume:0}})"), std::string::npos);
}

// The saved zone among the live renderers reaches the main window given; a local output or an
// absent zone sends nothing.
TEST_F(LastSessionTest, a_saved_zone_found_among_the_renderers_is_restored_in_the_window_given) {
  renderer::Renderer kitchen;
  kitchen.id = "uuid:k";
  kitchen.name = "Kitchen";
  const std::vector<renderer::Renderer> live = {kitchen};
  std::vector<std::string> scripts;
  const zone_restore::MainWindowEval evaluate = [&](std::string_view script) -> Status {
    scripts.emplace_back(script);
    return {};
  };
  for (const auto& saved : {LastPlaybackSession{"local", "This computer", "local", std::nullopt},
                            LastPlaybackSession{"uuid:gone", "Den", "upnp", std::nullopt}}) {
    ASSERT_TRUE(last_playback_session::save(dir_, saved));
    zone_restore::on_renderer_list_for_boot_restore(dir_, live, evaluate);
  }
  EXPECT_TRUE(scripts.empty());
  const LastPlaybackSession saved{"uuid:k", "Kitchen", "upnp", 30};
  ASSERT_TRUE(last_playback_session::save(dir_, saved));
  zone_restore::on_renderer_list_for_boot_restore(dir_, live, evaluate);
  zone_restore::on_renderer_list_for_boot_restore(dir_, live, {});  // no window: nothing to hand it to
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], zone_restore::restore_script(saved, "uuid:k"));
}

TEST(ZoneRestoreMatch, the_strongest_rule_wins_over_list_order) {
  auto make = [](std::string id, std::string name) {
    renderer::Renderer r;
    r.id = std::move(id);
    r.name = std::move(name);
    return r;
  };
  const std::vector<renderer::Renderer> list = {make("uuid:other", "kitchen "), make("uuid:abc", "Renamed")};
  auto match = zone_restore::match_saved_renderer({"uuid:abc", "Kitchen", "upnp", std::nullopt}, list);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, "uuid:abc");
  match = zone_restore::match_saved_renderer({"uuid:ABC", "Nothing", "", std::nullopt}, list);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, "uuid:abc");
  match = zone_restore::match_saved_renderer({"uuid:gone", "KITCHEN", "", std::nullopt}, list);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, "uuid:other");
  EXPECT_FALSE(zone_restore::match_saved_renderer({"  ", "Kitchen", "", std::nullopt}, list));
}

}  // namespace
}  // namespace corvane
