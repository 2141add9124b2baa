#include "registry/discovery_face.hpp"

#include <gtest/gtest.h>

#include "support/registry_test_support.hpp"

namespace corvane::discovery_face {
namespace {

using registry_test::make_renderer;
using registry_test::playable_upnp;

TEST(FaceTests, each_kind_of_record_is_classified) {
  struct Case {
    std::string label;
    renderer::Renderer record;
    bool playable, raat, descriptor, volumio_oh;
  };
  auto raat_id = playable_upnp("raat-1", "10.0.0.1");
  auto bluos_off = make_renderer("bluesound-10-0-0-2", "10.0.0.2", "Node", "bluesound");
  auto bluos_on = bluos_off;
  bluos_on.can_play = true;
  auto local = make_renderer("local-native:0123456789abcdef", "", "Speakers", "local-native");
  local.audio_device_id = "hw:0";
  auto synthetic = make_renderer("uuid:s", "10.0.0.3");
  synthetic.control_url = "http://10.0.0.3:1400/MediaRenderer/AVTransport/Control";
  synthetic.can_play = true;
  auto bare_uuid = make_renderer("uuid:bare", "10.0.0.4");
  auto bridge = make_renderer("x", "10.0.0.5", "RAAT Bridge");
  auto volumio_oh = make_renderer("uuid:v", "10.0.0.6", "Volumio");
  volumio_oh.openhome_playlist_url = "http://10.0.0.6/oh";
  volumio_oh.can_play = true;
  auto volumio_both = volumio_oh;
  volumio_both.location = "http://10.0.0.6/d.xml";
  volumio_both.control_url = "http://10.0.0.6/avt";
  auto linn_oh = volumio_oh;
  linn_oh.manufacturer = "Linn";
  const Case cases[] = {
      {"raat id", raat_id, false, true, false, false},
      {"bluos off", bluos_off, false, false, false, false},
      {"bluos on", bluos_on, true, false, false, false},
      {"local with device", local, true, false, false, false},
      {"synthetic only", synthetic, false, false, true, false},
      {"bare uuid id", bare_uuid, false, false, true, false},
      {"raat bridge name", bridge, false, true, false, false},
      {"volumio oh face", volumio_oh, true, false, true, true},
      {"volumio with avt", volumio_both, true, false, true, false},
      {"linn oh face", linn_oh, true, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_playable_picker_face(c.record), c.playable) << c.label;
    EXPECT_EQ(is_raat_roon_face(c.record), c.raat) << c.label;
    EXPECT_EQ(is_upnp_descriptor_face(c.record), c.descriptor) << c.label;
    EXPECT_EQ(is_volumio_openhome_picker_face(c.record), c.volumio_oh) << c.label;
  }
}

class PickerTest : public registry_test::RegistryTest {
 protected:
  dual_stack_orphan_recovery::OrphanRecoveryRecords& orphans() { return dual_stack_orphan_recovery::records_of(*state_); }
  raat_code_signing::CodeSigningRecords& signing() { return *raat_code_signing::records_of(*state_); }
  static const renderer::Renderer* find(const std::vector<renderer::Renderer>& list, std::string_view id) {
    for (const auto& r : list) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
};

TEST_F(PickerTest, raat_face_folds_into_the_playable_face_of_its_address) {
  std::vector<renderer::Renderer> list = {make_renderer("raat-20", "10.0.0.20", "Den", "raat"),
                                          playable_upnp("uuid:20", "10.0.0.20")};
  const auto report = prepare_picker_renderer_list(list, orphans(), signing());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "uuid:20");
  EXPECT_TRUE(list[0].picker_selectable);
  EXPECT_EQ(report.folded_to.at("raat-20"), "uuid:20");
}

TEST_F(PickerTest, a_host_refusing_the_code_signature_fixes_volume_only_in_the_state_that_saw_it) {
  raat_code_signing::note_invalid_code_signature_host(signing(), "10.0.0.30");
  const auto other = registry_test::make_state(registry::registry_without_listeners(), device_dir());
  std::vector<renderer::Renderer> elsewhere = {playable_upnp("uuid:30", "10.0.0.30")};
  prepare_picker_renderer_list(elsewhere, dual_stack_orphan_recovery::records_of(*other),
                               *raat_code_signing::records_of(*other));
  EXPECT_FALSE(elsewhere[0].fixed_volume);
  EXPECT_FALSE(raat_code_signing::identity_for(*raat_code_signing::records_of(*other), "uuid:30"));

  std::vector<renderer::Renderer> here = {playable_upnp("uuid:30", "10.0.0.30")};
  prepare_picker_renderer_list(here, orphans(), signing());
  EXPECT_TRUE(here[0].fixed_volume);
  ASSERT_TRUE(raat_code_signing::identity_for(signing(), "uuid:30"));
  EXPECT_TRUE(raat_code_signing::identity_for(signing(), "uuid:30")->invalid_code_signature);
}

TEST_F(PickerTest, lone_raat_face_is_disabled_with_the_reason_that_fits) {
  std::vector<renderer::Renderer> list = {make_renderer("raat-21", "10.0.0.21", "Den", "raat"),
                                          make_renderer("raat-x", "", "Loose", "raat")};
  prepare_picker_renderer_list(list, orphans(), signing());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].picker_selectable);
  EXPECT_EQ(list[0].picker_disabled_reason, std::string(kVolumeOnlyReason));
  EXPECT_EQ(list[1].picker_disabled_reason, std::string(kVolumeOnlyReason));

  dual_stack_orphan_recovery::schedule_upnp_rediscovery(state_, "10.0.0.21", "uuid:gone", "keepalive");
  list = {make_renderer("raat-21", "10.0.0.21", "Den", "raat")};
  prepare_picker_renderer_list(list, orphans(), signing());
  EXPECT_EQ(list[0].picker_disabled_reason, std::string(kUpnpLostReason));
}

TEST_F(PickerTest, equal_playable_faces_keep_the_later_one_without_a_fold) {
  std::vector<renderer::Renderer> list = {playable_upnp("uuid:a", "10.0.0.7"), playable_upnp("uuid:b", "10.0.0.7")};
  const auto report = prepare_picker_renderer_list(list, orphans(), signing());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "uuid:b");
  EXPECT_TRUE(report.folded_to.empty());
}

TEST_F(PickerTest, dead_descriptor_face_represents_the_device_as_not_controllable) {
  auto streamer = make_renderer("uuid:s", "10.0.0.8", "Streamer");
  streamer.location = "http://10.0.0.8/d.xml";
  std::vector<renderer::Renderer> list = {streamer, make_renderer("raat-8", "10.0.0.8", "Den", "raat")};
  const auto report = prepare_picker_renderer_list(list, orphans(), signing());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "uuid:s");
  EXPECT_EQ(list[0].picker_disabled_reason, std::string(kNotControllableReason));
  EXPECT_EQ(report.folded_to.at("raat-8"), "uuid:s");

  list = {streamer};
  prepare_picker_renderer_list(list, orphans(), signing());
  EXPECT_TRUE(list[0].picker_selectable);
  EXPECT_EQ(list[0].picker_disabled_reason, std::nullopt);
}

TEST_F(PickerTest, volumio_openhome_face_folds_but_a_linn_one_is_chosen) {
  auto oh = make_renderer("uuid:oh", "10.0.0.9", "Volumio");
  oh.openhome_playlist_url = "http://10.0.0.9/oh";
  oh.can_play = true;
  auto av = playable_upnp("uuid:av", "10.0.0.9", "Volumio");
  std::vector<renderer::Renderer> list = {av, oh};
  auto report = prepare_picker_renderer_list(list, orphans(), signing());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "uuid:av");
  EXPECT_EQ(report.folded_to.at("uuid:oh"), "uuid:av");

  oh.manufacturer = av.manufacturer = "Linn";
  list = {oh, av};
  report = prepare_picker_renderer_list(list, orphans(), signing());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "uuid:oh");
  EXPECT_TRUE(report.folded_to.empty());
}

TEST_F(PickerTest, remaps_move_name_and_current_renderer_to_the_canonical_face) {
  registry_test::put(*state_, playable_upnp("uuid:canon", "10.0.0.10"));
  {
    auto locked = state_->lock();
    locked.value()->custom_names["raat-10"] = "Office";
    locked.value()->active_renderer_id = "raat-10";
  }
  FaceFoldReport report;
  report.folded_to = {{"raat-10", "uuid:canon"}, {"raat-11", "uuid:pending"}};
  apply_pinned_zone_remaps(*state_, report);
  auto locked = state_->lock();
  const auto& inner = *locked.value();
  EXPECT_EQ(inner.renderer_aliases.at("raat-10"), "uuid:canon");
  EXPECT_EQ(inner.renderer_aliases.at("raat-11"), "uuid:pending");
  EXPECT_FALSE(inner.custom_names.contains("raat-10"));
  EXPECT_EQ(inner.renderers.at("uuid:canon").custom_name, "Office");
  EXPECT_EQ(inner.active_renderer_id, "uuid:canon");
}

TEST(PlayQueries, roon_only_face_is_refused_unless_a_playable_sibling_exists) {
  dual_stack_orphan_recovery::OrphanRecoveryRecords orphans;
  RendererMap map;
  map.emplace("raat-1", make_renderer("raat-1", "10.0.0.1", "Den", "raat"));
  EXPECT_EQ(roon_only_no_audio_reason(map, "raat-1", orphans), std::string(kVolumeOnlyReason));
  EXPECT_EQ(playable_sibling(map, "raat-1", "10.0.0.1"), nullptr);
  map.emplace("uuid:1", playable_upnp("uuid:1", "10.0.0.1"));
  EXPECT_EQ(roon_only_no_audio_reason(map, "raat-1", orphans), std::nullopt);
  ASSERT_NE(playable_sibling(map, "raat-1", "10.0.0.1"), nullptr);
  EXPECT_EQ(playable_sibling(map, "raat-1", "10.0.0.1")->id, "uuid:1");
  EXPECT_EQ(roon_only_no_audio_reason(map, "missing", orphans), std::nullopt);
}

}  // namespace
}  // namespace corvane::discovery_face
