#include "discovery/byebye.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/discovery_stability.hpp"
#include "ipc/events.hpp"
#include "support/registry_test_support.hpp"

namespace corvane::upnp {
namespace {

using registry_test::make_renderer;
using registry_test::playable_upnp;
using registry_test::put;

constexpr std::string_view kUsn = "uuid:abcd::urn:schemas-upnp-org:device:MediaRenderer:1";

class ByebyeTest : public registry_test::RegistryTest {
 protected:
  std::shared_ptr<events::RecordingEventEmitter> emitter_ = std::make_shared<events::RecordingEventEmitter>();
  time::VirtualClock clock_;

  void bye(std::optional<std::string> usn, std::optional<std::string> location, std::string_view from) {
    remove_renderer_by_ssdp_bye(emitter_, state_, usn, location, from, clock_);
  }
  bool present(const std::string& id) { return state_->lock().value()->renderers.contains(id); }
};

TEST(UsnDeviceUuid, takes_the_uuid_field_only) {
  EXPECT_EQ(usn_device_uuid(kUsn), "abcd");
  EXPECT_EQ(usn_device_uuid("UUID:X-1"), "X-1");
  EXPECT_EQ(usn_device_uuid("urn:schemas-upnp-org:device:MediaRenderer:1"), std::nullopt);
  EXPECT_EQ(usn_device_uuid("uuid:::urn:x"), std::nullopt);
}

TEST_F(ByebyeTest, removes_the_records_of_the_named_device_and_nothing_merely_similar) {
  put(*state_, playable_upnp("uuid:abcd", "10.0.0.5"));
  put(*state_, playable_upnp("abcd", "10.0.0.5"));
  put(*state_, playable_upnp("abcd_2", "10.0.0.5"));
  put(*state_, playable_upnp("abce", "10.0.0.5"));
  put(*state_, make_renderer("raat-abcd", "10.0.0.5", "Den", "raat"));
  bye(std::string(kUsn), std::nullopt, "10.0.0.5");
  EXPECT_FALSE(present("uuid:abcd"));
  EXPECT_FALSE(present("abcd"));
  EXPECT_TRUE(present("abcd_2"));
  EXPECT_TRUE(present("abce"));
  EXPECT_TRUE(present("raat-abcd"));
  const auto events = emitter_->events();
  ASSERT_EQ(events.size(), 1u);
  const auto list = nlohmann::json::parse(events[0].payload_json);
  for (const auto& entry : list) EXPECT_NE(entry["id"], "abcd");
}

TEST_F(ByebyeTest, forged_byebye_from_another_address_removes_nothing) {
  put(*state_, playable_upnp("uuid:abcd", "10.0.0.5"));
  auto by_location = playable_upnp("uuid:other", "10.0.0.6");
  put(*state_, by_location);
  bye(std::string(kUsn), by_location.location, "10.0.0.66");
  bye(std::string("uuid:a"), std::nullopt, "10.0.0.66");
  bye(std::nullopt, std::nullopt, "10.0.0.5");
  EXPECT_TRUE(present("uuid:abcd"));
  EXPECT_TRUE(present("uuid:other"));
  EXPECT_TRUE(emitter_->events().empty());
}

TEST_F(ByebyeTest, record_matched_by_location_and_usn_is_removed_once) {
  auto r = playable_upnp("uuid:abcd", "10.0.0.5");
  put(*state_, r);
  bye(std::string(kUsn), "  " + r.location + " ", "10.0.0.5");
  EXPECT_FALSE(present("uuid:abcd"));
  EXPECT_EQ(emitter_->events().size(), 1u);
}

TEST_F(ByebyeTest, makers_renderer_is_held_during_the_unseen_grace) {
  auto maker = playable_upnp("uuid:abcd", "10.0.0.5", "Quentra One");
  put(*state_, maker);
  bye(std::string(kUsn), std::nullopt, "10.0.0.5");
  EXPECT_FALSE(present("uuid:abcd"));  // never marked as missed: removed at once

  put(*state_, maker);
  discovery_stability::stability_of(*state_).mark_renderer_unseen(discovery_stability::unseen_key(maker.ip, maker.id), clock_);
  clock_.advance(std::chrono::seconds(30));
  const auto sent_before = emitter_->events().size();
  bye(std::string(kUsn), std::nullopt, "10.0.0.5");
  EXPECT_TRUE(present("uuid:abcd"));
  EXPECT_EQ(emitter_->events().size(), sent_before);

  clock_.advance(std::chrono::seconds(60));
  bye(std::string(kUsn), std::nullopt, "10.0.0.5");
  EXPECT_FALSE(present("uuid:abcd"));
}

}  // namespace
}  // namespace corvane::upnp
