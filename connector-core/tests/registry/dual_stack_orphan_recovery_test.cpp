#include "registry/dual_stack_orphan_recovery.hpp"

#include <gtest/gtest.h>

#include "support/registry_test_support.hpp"

namespace corvane::dual_stack_orphan_recovery {
namespace {

using registry_test::make_renderer;
using registry_test::playable_upnp;
using registry_test::put;

// Records the addresses it is asked to probe and keeps the last probe's answer to give.
class RescueProbeListener : public registry::RescueProbe {
 public:
  void start_rescue_probe(const SharedState&, const std::string& ip, std::function<void(bool)> done) override {
    probed.push_back(ip);
    pending_done = std::move(done);
  }
  std::vector<std::string> probed;
  std::function<void(bool)> pending_done;
};

class OrphanRecoveryTest : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    listen_with({.rescue_probe = listener_});
    records().clock = &clock_;
  }
  // The kept answer holds the state, which holds the listener.
  void TearDown() override {
    listener_->pending_done = nullptr;
    RegistryTest::TearDown();
  }
  OrphanRecoveryRecords& records() { return records_of(*state_); }
  time::VirtualClock clock_;
  std::shared_ptr<RescueProbeListener> listener_ = std::make_shared<RescueProbeListener>();
  std::vector<std::string>& probed_ = listener_->probed;
  std::function<void(bool)>& pending_done_ = listener_->pending_done;
};

TEST_F(OrphanRecoveryTest, lost_upnp_face_next_to_a_raat_face_is_probed_once_per_burst) {
  const auto upnp = playable_upnp("uuid:u", "10.0.0.5");
  put(*state_, make_renderer("raat-5", "10.0.0.5", "Den", "raat"));
  on_upnp_renderer_removed(state_, upnp, "keepalive");
  ASSERT_EQ(probed_.size(), 1u);
  EXPECT_TRUE(is_upnp_rediscovery_pending(records(), " 10.0.0.5 "));
  EXPECT_EQ(pending_for(records(), "10.0.0.5")->reason, "keepalive");

  clock_.advance(std::chrono::seconds(3));
  on_upnp_renderer_removed(state_, upnp, "keepalive");
  EXPECT_EQ(probed_.size(), 1u);
  clock_.advance(std::chrono::seconds(6));
  on_upnp_renderer_removed(state_, upnp, "keepalive");
  EXPECT_EQ(probed_.size(), 2u);
}

TEST_F(OrphanRecoveryTest, known_dual_stack_address_is_recovered_after_its_raat_face_left) {
  record_dual_stack_from_renderers(records(), {make_renderer("raat-6", "10.0.0.6", "Den", "raat"), playable_upnp("uuid:6", "10.0.0.6")});
  on_upnp_renderer_removed(state_, playable_upnp("uuid:6", "10.0.0.6"), "ssdp_byebye");
  EXPECT_TRUE(is_upnp_rediscovery_pending(records(), "10.0.0.6"));
}

TEST_F(OrphanRecoveryTest, nothing_happens_without_a_dual_stack_reason) {
  on_upnp_renderer_removed(state_, playable_upnp("uuid:7", "10.0.0.7"), "keepalive");
  on_upnp_renderer_removed(state_, make_renderer("raat-7", "10.0.0.7", "Den", "raat"), "keepalive");
  on_upnp_renderer_removed(state_, playable_upnp("uuid:7", ""), "keepalive");
  on_registry_orphan_lookup_miss(state_, "raat-7", "lookup_miss");
  on_registry_orphan_lookup_miss(state_, "uuid:no-alias", "lookup_miss");
  EXPECT_TRUE(probed_.empty());
}

TEST_F(OrphanRecoveryTest, lookup_miss_of_an_aliased_id_schedules_at_the_successors_address) {
  put(*state_, make_renderer("raat-8", "10.0.0.8", "Den", "raat"));
  state_->lock().value()->renderer_aliases["uuid:old"] = "raat-8";
  on_registry_orphan_lookup_miss(state_, "uuid:old", "lookup_miss");
  ASSERT_EQ(probed_.size(), 1u);
  EXPECT_EQ(pending_for(records(), "10.0.0.8")->stale_upnp_id, "uuid:old");
}

TEST_F(OrphanRecoveryTest, miss_keeps_the_address_pending_and_a_playable_face_clears_it) {
  put(*state_, make_renderer("raat-9", "10.0.0.9", "Den", "raat"));
  on_upnp_renderer_removed(state_, playable_upnp("uuid:9", "10.0.0.9"), "keepalive");
  ASSERT_TRUE(pending_done_);
  pending_done_(false);
  EXPECT_TRUE(is_upnp_rediscovery_pending(records(), "10.0.0.9"));

  clear_pending_if_playable_upnp_at_ip(*state_, "10.0.0.9");
  EXPECT_TRUE(is_upnp_rediscovery_pending(records(), "10.0.0.9"));
  put(*state_, playable_upnp("uuid:9", "10.0.0.9"));
  pending_done_(true);
  EXPECT_FALSE(is_upnp_rediscovery_pending(records(), "10.0.0.9"));
}

TEST_F(OrphanRecoveryTest, each_state_keeps_its_own_records) {
  put(*state_, make_renderer("raat-4", "10.0.0.4", "Den", "raat"));
  record_dual_stack_from_renderers(records(), {make_renderer("raat-3", "10.0.0.3", "Den", "raat"),
                                               playable_upnp("uuid:3", "10.0.0.3")});
  on_upnp_renderer_removed(state_, playable_upnp("uuid:4", "10.0.0.4"), "keepalive");
  ASSERT_TRUE(is_upnp_rediscovery_pending(records(), "10.0.0.4"));

  const auto other = registry_test::make_state(
      std::make_shared<registry::RendererRegistry>(registry::RendererRegistry::Parts{.rescue_probe = listener_}));
  EXPECT_FALSE(is_upnp_rediscovery_pending(records_of(*other), "10.0.0.4"));
  on_upnp_renderer_removed(other, playable_upnp("uuid:3", "10.0.0.3"), "ssdp_byebye");
  EXPECT_FALSE(is_upnp_rediscovery_pending(records_of(*other), "10.0.0.3"));
  EXPECT_EQ(probed_.size(), 1u);
}

}  // namespace
}  // namespace corvane::dual_stack_orphan_recovery
