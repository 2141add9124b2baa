#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "advance/active_zone_heal.hpp"
#include "registry/renderer_registry.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/registry_test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using registry_test::put;

// A state that reports to the self-heal, events recorded.
class ActiveZoneHealTest : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The recorder, not the fixture: a loop still waiting when the test ends may outlive it.
    heal_ = std::make_shared<active_zone_heal::ActiveZoneHeal>(
        [recorded = recorded_](std::string_view event, const nlohmann::json& payload) {
          std::lock_guard lock(recorded->mutex);
          recorded->events.emplace_back(std::string(event), payload);
        });
    listen_with({.zone_heal = heal_});
  }
  void TearDown() override {
    heal_.reset();
    RegistryTest::TearDown();
  }
  active_zone_heal::ActiveZoneHeal& self_heal() { return *heal_; }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events;
  }
  void remove_active(const std::string& id) {
    state_->lock().value()->active_renderer_id = id;
    renderer_registry::before_renderer_removed(state_, id, "byebye");
    state_->lock().value()->renderers.erase(id);
  }

  struct RecordedEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
  };
  std::shared_ptr<RecordedEvents> recorded_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<active_zone_heal::ActiveZoneHeal> heal_;
};

TEST_F(ActiveZoneHealTest, returning_device_under_a_new_id_is_aliased_and_announced) {
  self_heal().set_heal_base_delay(10s);  // the insertion hook, not the loop, must find it
  auto old_record = registry_test::playable_upnp("uuid:AAA-1", "10.0.0.5", "Kitchen");
  put(*state_, old_record);
  remove_active("uuid:AAA-1");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "zone-reconnecting");
  EXPECT_EQ(events()[0].second["message"], "Lost contact with Kitchen — reconnecting…");
  ASSERT_TRUE(self_heal().tombstone_for("uuid:AAA-1"));

  // Same UDN, another address and an id spelled differently.
  put(*state_, registry_test::playable_upnp("aaa-1", "10.0.0.77", "Kitchen"));
  renderer_registry::after_renderer_inserted(state_, "aaa-1");
  EXPECT_FALSE(self_heal().tombstone_for("uuid:AAA-1"));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].first, "zone-reconnected");
  EXPECT_EQ(events()[1].second, (nlohmann::json{{"from", "uuid:AAA-1"}, {"to", "aaa-1"}, {"zoneName", "Kitchen"}}));
  const auto looked_up = renderer_registry::lookup_renderer(state_, "uuid:AAA-1");
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->canonical_id, "aaa-1");
}

TEST_F(ActiveZoneHealTest, device_back_under_its_own_id_is_announced_reconnected_by_either_road) {
  struct Road {
    std::string name;
    std::chrono::milliseconds heal_delay;
    bool insertion_hook;
  };
  // The registry's insertion hook (a discovery registration), and the heal loop alone (the
  // keepalive puts a removed renderer back without the hook).
  const std::vector<Road> roads = {{"insertion hook", 10s, true}, {"heal loop", 1ms, false}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string id = "uuid:restart-" + std::to_string(road.insertion_hook);
    self_heal().set_heal_base_delay(road.heal_delay);
    const auto before = events().size();
    const auto record = registry_test::playable_upnp(id, "10.0.0.9", "Study");
    put(*state_, record);
    remove_active(id);
    put(*state_, record);
    if (road.insertion_hook) renderer_registry::after_renderer_inserted(state_, id);
    for (int i = 0; i < 200 && events().size() < before + 2; ++i) std::this_thread::sleep_for(5ms);
    const auto seen = events();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].first, "zone-reconnecting");
    EXPECT_EQ(seen[before + 1].first, "zone-reconnected");
    EXPECT_EQ(seen[before + 1].second, (nlohmann::json{{"from", id}, {"to", id}, {"zoneName", "Study"}}));
    EXPECT_FALSE(self_heal().tombstone_for(id));
    EXPECT_FALSE(state_->lock().value()->renderer_aliases.contains(id));
  }
}

TEST_F(ActiveZoneHealTest, heal_loop_gives_up_after_eight_attempts) {
  self_heal().set_heal_base_delay(1ms);
  put(*state_, registry_test::playable_upnp("uuid:gone", "10.0.0.6", "Den"));
  remove_active("uuid:gone");
  for (int i = 0; i < 400 && self_heal().tombstone_for("uuid:gone"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(self_heal().tombstone_for("uuid:gone"));
}

// A restart's heal retries a few times before the device is back; one that never returns
// gives up. Either way the text log tells the heal once, at its end, not once per retry.
TEST_F(ActiveZoneHealTest, a_heal_tells_its_outcome_in_one_line_however_often_it_retried) {
  struct Case {
    std::string id;
    bool comes_back;
    std::string outcome_level;
  };
  for (const Case& heal : {Case{"uuid:restarting", true, " INFO "}, Case{"uuid:unplugged", false, " WARN "}}) {
    SCOPED_TRACE(heal.id);
    const auto text_log = discovery_test::watch_text_log();
    self_heal().set_heal_base_delay(5ms);
    const auto record = registry_test::playable_upnp(heal.id, "10.0.0.9", "Study");
    put(*state_, record);
    remove_active(heal.id);
    const auto attempts = [&] {
      const auto tombstone = self_heal().tombstone_for(heal.id);
      return tombstone ? tombstone->attempts : 0u;
    };
    for (int i = 0; i < 400 && attempts() < 3; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(attempts(), 3u);
    if (heal.comes_back) {
      const std::string new_id = heal.id.substr(std::string("uuid:").size());
      put(*state_, registry_test::playable_upnp(new_id, "10.0.0.9", "Study"));
      renderer_registry::after_renderer_inserted(state_, new_id);
    }
    for (int i = 0; i < 800 && self_heal().tombstone_for(heal.id); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(self_heal().tombstone_for(heal.id));
    std::vector<std::string> told;
    for (const auto& line : text_log.lines_with("[ActiveZoneHeal]")) {
      const bool this_heal = line.find("stale_id=" + heal.id + " ") != std::string::npos;
      if (this_heal && (line.find(" INFO ") != std::string::npos || line.find(" WARN ") != std::string::npos)) {
        told.push_back(line);
      }
    }
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find(heal.outcome_level), std::string::npos) << told[0];
  }
}

TEST_F(ActiveZoneHealTest, a_lookup_miss_aliases_only_the_same_device) {
  put(*state_, registry_test::playable_upnp("uuid:living-room-2", "10.0.0.8", "Living"));
  // An id that is only part of another device's id stays unresolved.
  self_heal().on_lookup_miss(state_, "living-room");
  self_heal().on_lookup_miss(state_, "   ");
  EXPECT_TRUE(state_->lock().value()->renderer_aliases.empty());
  self_heal().on_lookup_miss(state_, "uuid:Living-Room-2 ");
  EXPECT_EQ(state_->lock().value()->renderer_aliases.at("uuid:Living-Room-2 "), "uuid:living-room-2");
}

// A heal loop waiting for its next attempt ends when its owner goes, and lets go of the state.
TEST_F(ActiveZoneHealTest, a_waiting_heal_loop_ends_with_its_owner) {
  put(*state_, registry_test::playable_upnp("uuid:away", "10.0.0.4", "Hall"));
  auto heal = std::make_unique<active_zone_heal::ActiveZoneHeal>(active_zone_heal::EventEmitter{});
  heal->set_heal_base_delay(30s);
  heal->record_tombstone(state_, "uuid:away", registry_test::playable_upnp("uuid:away", "10.0.0.4", "Hall"), "byebye");
  // The fixture's and the loop's; the loop's body may hold a passing copy of its own.
  ASSERT_GE(state_.use_count(), 2);
  const auto started = std::chrono::steady_clock::now();
  heal.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(state_.use_count(), 1);
}

TEST(TransportFailureBackoff, grows_per_renderer_and_command_and_clears_on_success) {
  active_zone_heal::TransportFailureBackoff backoff;
  EXPECT_FALSE(backoff.backoff_ms("r", "pause"));
  backoff.note_failure("r", "pause");
  EXPECT_EQ(backoff.backoff_ms("r", "pause"), 500u);
  backoff.note_failure("r", "pause");
  EXPECT_EQ(backoff.backoff_ms("r", "pause"), 1000u) << "1000 ms from the second failure on";
  for (int i = 0; i < 2; ++i) backoff.note_failure("r", "pause");
  EXPECT_EQ(backoff.backoff_ms("r", "pause"), 1000u);
  EXPECT_FALSE(backoff.backoff_ms("r", "stop"));
  EXPECT_FALSE(backoff.backoff_ms("other", "pause"));
  backoff.clear("r", "pause");
  EXPECT_FALSE(backoff.backoff_ms("r", "pause"));
}

}  // namespace
}  // namespace corvane
