#include "registry/renderer_registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/listening_evidence.hpp"
#include "support/registry_test_support.hpp"

namespace corvane::renderer_registry {
namespace {

using registry_test::make_renderer;
using registry_test::playable_upnp;
using registry_test::put;

class RendererRegistryTest : public registry_test::RegistryTest {
 protected:
  std::unordered_map<std::string, std::string> aliases() { return state_->lock().value()->renderer_aliases; }
};

TEST(NormalizeDurableId, trims_strips_one_uuid_prefix_and_lowercases) {
  EXPECT_EQ(normalize_durable_id("  uuid:ABCD-1 \n"), "abcd-1");
  EXPECT_EQ(normalize_durable_id("uuid:uuid:X"), "uuid:x");
  EXPECT_EQ(normalize_durable_id("UUID:X"), "uuid:x");
  EXPECT_EQ(normalize_durable_id("   "), "");
}

TEST(DurableKey, each_family_gets_its_own_form) {
  auto upnp = make_renderer("uuid:ABC", "10.0.0.1");
  EXPECT_EQ(durable_key_for_renderer(upnp), "udn:abc");
  auto raat = make_renderer("raat-Zx9", "10.0.0.2", "Den", "raat");
  raat.manufacturer = "Acme";
  EXPECT_EQ(durable_key_for_renderer(raat), "hw:Zx9");
  auto local = make_renderer("local-native:00ff00ff00ff00ff", "", "Speakers", "local-native");
  EXPECT_EQ(durable_key_for_renderer(local), "id:local-native:00ff00ff00ff00ff");
  local.ip = " 127.0.0.1 ";
  EXPECT_EQ(durable_key_for_renderer(local), "ip:127.0.0.1");
  local.model = "Built-in";
  EXPECT_EQ(durable_key_for_renderer(local), "hw::built-in:speakers");
}

TEST_F(RendererRegistryTest, alias_without_change_is_ignored_and_a_new_one_moves_what_the_user_attached) {
  register_alias(state_, "", "b", "test");
  register_alias(state_, "a", "", "test");
  register_alias(state_, "a", "a", "test");
  EXPECT_TRUE(aliases().empty());

  {
    auto locked = state_->lock();
    auto& inner = *locked.value();
    inner.custom_names["old"] = "Office";
    inner.custom_names["new"] = "Kept";
    inner.custom_names["old2"] = "Moved";
    inner.device_settings["old"].gapless_enabled = false;
    inner.active_renderer_id = "old";
  }
  register_alias(state_, "old", "new", "test");
  register_alias(state_, "old2", "new2", "test");
  auto locked = state_->lock();
  const auto& inner = *locked.value();
  EXPECT_EQ(inner.renderer_aliases.at("old"), "new");
  EXPECT_EQ(inner.custom_names.at("new"), "Kept");
  EXPECT_FALSE(inner.custom_names.contains("old"));
  EXPECT_EQ(inner.custom_names.at("new2"), "Moved");
  EXPECT_FALSE(inner.device_settings.at("new").gapless_enabled);
  EXPECT_FALSE(inner.device_settings.contains("old"));
  EXPECT_EQ(inner.active_renderer_id, "new");
}

TEST_F(RendererRegistryTest, remap_reaches_the_listeners_only_once) {
  struct RemapListener : registry_test::QuietZoneHeal, registry::PickerListener {
    int remaps = 0;
    std::vector<std::string> events;
    void notify_renderer_remapped(std::string_view, std::string_view) override { ++remaps; }
    void on_renderer_list_for_boot_restore(const std::vector<renderer::Renderer>&) override {}
    void emit_renderer_id_remapped(const nlohmann::json& payload) override { events.push_back(payload.dump()); }
  };
  const auto listener = std::make_shared<RemapListener>();
  listen_with({.zone_heal = listener, .picker = listener});
  const int& remaps = listener->remaps;
  const auto& events = listener->events;
  register_alias(state_, "a", "b", "sood_upnp_rekey");
  register_alias(state_, "a", "b", "sood_upnp_rekey");
  EXPECT_EQ(remaps, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"from":"a","reason":"sood_upnp_rekey","to":"b"})");
}

// The open listening session follows a remap only to a successor the map holds.
TEST_F(RendererRegistryTest, a_remap_moves_the_listening_renderer_only_to_a_present_successor) {
  listening_evidence::ListeningEvidence listening;
  listen_with({.listening = &listening});
  listening.set_active_renderer("old");
  register_alias(state_, "old", "absent", "test");
  EXPECT_EQ(listening.active_renderer_id(), "old");

  put(*state_, playable_upnp("new", "10.0.0.2"));
  register_alias(state_, "old", "new", "test");
  EXPECT_EQ(listening.active_renderer_id(), "new");
}

// A renderer the state does not name active still leaves a tombstone while a listening session
// is on it.
TEST_F(RendererRegistryTest, removal_of_the_listening_renderer_records_a_tombstone) {
  struct TombstoneNames : registry_test::QuietZoneHeal {
    std::vector<std::string> ids;
    void record_tombstone(const registry::SharedState&, std::string_view id, const renderer::Renderer&,
                          std::string_view) override {
      ids.emplace_back(id);
    }
  };
  listening_evidence::ListeningEvidence listening;
  const auto heal = std::make_shared<TombstoneNames>();
  listen_with({.zone_heal = heal, .listening = &listening});
  put(*state_, playable_upnp("uuid:a", "10.0.0.1"));
  put(*state_, playable_upnp("uuid:b", "10.0.0.2"));
  listening.set_active_renderer("uuid:b");
  before_renderer_removed(state_, "uuid:a", "ssdp_byebye");
  before_renderer_removed(state_, "uuid:b", "ssdp_byebye");
  EXPECT_EQ(heal->ids, std::vector<std::string>{"uuid:b"});
}

// Two states in one process (two programs' owners, or two tests) must not hear each other.
TEST_F(RendererRegistryTest, each_state_reports_only_to_the_listener_it_was_built_with) {
  struct MissCounter : registry_test::QuietZoneHeal {
    std::vector<std::string> misses;
    void on_lookup_miss(const registry::SharedState&, std::string_view id) override {
      misses.emplace_back(id);
    }
  };
  const auto first = std::make_shared<MissCounter>();
  const auto second = std::make_shared<MissCounter>();
  const auto first_state =
      registry_test::make_state(std::make_shared<registry::RendererRegistry>(registry::RendererRegistry::Parts{.zone_heal = first}));
  const auto second_state =
      registry_test::make_state(std::make_shared<registry::RendererRegistry>(registry::RendererRegistry::Parts{.zone_heal = second}));
  EXPECT_FALSE(lookup_renderer(first_state, "uuid:gone-1"));
  EXPECT_FALSE(lookup_renderer(second_state, "uuid:gone-2"));
  EXPECT_FALSE(lookup_renderer(state_, "uuid:gone-3"));
  EXPECT_EQ(first->misses, std::vector<std::string>{"uuid:gone-1"});
  EXPECT_EQ(second->misses, std::vector<std::string>{"uuid:gone-2"});
}

TEST_F(RendererRegistryTest, lookup_follows_alias_chains_to_the_present_record) {
  put(*state_, playable_upnp("c", "10.0.0.3"));
  register_alias(state_, "a", "b", "test");
  put(*state_, playable_upnp("b", "10.0.0.2"));
  auto hit = lookup_renderer(state_, "a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical_id, "b");
  EXPECT_EQ(hit->stale_id, "a");

  register_alias(state_, "b", "c", "test");
  hit = lookup_renderer(state_, "a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical_id, "c");

  const auto direct = lookup_renderer(state_, "c");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->stale_id, std::nullopt);
}

TEST_F(RendererRegistryTest, alias_cycle_ends_the_walk_and_misses_cleanly) {
  register_alias(state_, "x", "y", "test");
  register_alias(state_, "y", "x", "test");
  const auto miss = lookup_renderer(state_, "x");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message, "Renderer x not found");
}

TEST_F(RendererRegistryTest, lookup_matches_the_same_udn_written_differently_and_records_the_alias) {
  put(*state_, playable_upnp("uuid:AbCd-1", "10.0.0.1"));
  const auto hit = lookup_renderer(state_, "  abcd-1 ");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical_id, "uuid:AbCd-1");
  EXPECT_EQ(aliases().at("  abcd-1 "), "uuid:AbCd-1");
}

TEST_F(RendererRegistryTest, lookup_never_resolves_an_id_that_is_merely_contained_in_another) {
  put(*state_, playable_upnp("uuid:abcd-1234", "10.0.0.1"));
  put(*state_, playable_upnp("uuid:1", "10.0.0.2"));
  for (const std::string_view wanted : {"abcd", "uuid:abcd-1234-5678", "a", "234"}) {
    EXPECT_FALSE(lookup_renderer(state_, wanted)) << wanted;
  }
  EXPECT_TRUE(aliases().empty());
}

TEST_F(RendererRegistryTest, raat_lookup_does_not_match_a_hardware_zone_key) {
  auto raat = make_renderer("raat-Q1", "10.0.0.9", "Den", "raat");
  put(*state_, raat);
  EXPECT_FALSE(lookup_renderer(state_, "raat-q1x"));
  const auto hit = lookup_renderer(state_, "RAAT-q1");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical_id, "raat-Q1");
}

TEST_F(RendererRegistryTest, tombstone_answer_is_used_after_the_durable_steps_miss) {
  struct TombstoneListener : registry_test::QuietZoneHeal {
    std::optional<std::string> resolve_from_tombstone(const registry::SharedState&,
                                                      std::string_view id) override {
      if (id == "uuid:old") return "uuid:new";
      return std::nullopt;
    }
  };
  listen_with({.zone_heal = std::make_shared<TombstoneListener>()});
  put(*state_, playable_upnp("uuid:new", "10.0.0.1"));
  const auto hit = lookup_renderer(state_, "uuid:old");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical_id, "uuid:new");
  EXPECT_TRUE(aliases().empty());
}

TEST_F(RendererRegistryTest, poisoned_lock_is_reported_by_lookup) {
  try {
    auto locked = state_->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const auto result = lookup_renderer(state_, "anything");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "poisoned lock: another task failed inside");
}

TEST_F(RendererRegistryTest, insertion_retires_entries_of_the_same_device) {
  put(*state_, playable_upnp("uuid:ABC", "10.0.0.1"));
  auto old_raat = make_renderer("raat-7", "10.0.0.9", "Den", "raat");
  put(*state_, old_raat);
  {
    auto locked = state_->lock();
    locked.value()->custom_names["uuid:ABC"] = "Office";
  }
  put(*state_, playable_upnp("abc", "10.0.0.1"));
  after_renderer_inserted(state_, "abc");
  auto locked = state_->lock();
  const auto& inner = *locked.value();
  EXPECT_FALSE(inner.renderers.contains("uuid:ABC"));
  EXPECT_TRUE(inner.renderers.contains("raat-7"));
  EXPECT_EQ(inner.renderer_aliases.at("uuid:ABC"), "abc");
  EXPECT_EQ(inner.custom_names.at("abc"), "Office");
}

TEST_F(RendererRegistryTest, insertion_keeps_two_same_named_players_at_different_addresses) {
  auto local_a = make_renderer("local-native:0000000000000001", "10.0.0.1", "Kitchen", "local-native");
  local_a.manufacturer = "Acme";
  local_a.model = "Dac";
  auto local_b = local_a;
  local_b.id = "local-native:0000000000000002";
  local_b.ip = "10.0.0.2";
  put(*state_, local_a);
  put(*state_, local_b);
  after_renderer_inserted(state_, local_b.id);
  EXPECT_EQ(state_->lock().value()->renderers.size(), 2u);

  auto same_place = local_a;
  same_place.id = "local-native:0000000000000003";
  put(*state_, same_place);
  after_renderer_inserted(state_, same_place.id);
  auto locked = state_->lock();
  EXPECT_FALSE(locked.value()->renderers.contains(local_a.id));
  EXPECT_EQ(locked.value()->renderer_aliases.at(local_a.id), same_place.id);
}

TEST_F(RendererRegistryTest, removal_of_an_inactive_renderer_still_tells_the_orphan_recovery) {
  struct TombstoneCounter : registry_test::QuietZoneHeal {
    int tombstones = 0;
    void record_tombstone(const registry::SharedState&, std::string_view, const renderer::Renderer&,
                          std::string_view) override {
      ++tombstones;
    }
  };
  const auto listener = std::make_shared<TombstoneCounter>();
  listen_with({.zone_heal = listener});
  const int& tombstones = listener->tombstones;
  put(*state_, playable_upnp("uuid:u", "10.0.0.5"));
  put(*state_, make_renderer("raat-5", "10.0.0.5", "Den", "raat"));
  before_renderer_removed(state_, "uuid:u", "ssdp_byebye");
  EXPECT_EQ(tombstones, 0);
  EXPECT_TRUE(dual_stack_orphan_recovery::is_upnp_rediscovery_pending(dual_stack_orphan_recovery::records_of(*state_), "10.0.0.5"));

  state_->lock().value()->active_renderer_id = "uuid:u";
  before_renderer_removed(state_, "uuid:u", "keepalive");
  EXPECT_EQ(tombstones, 1);
}

TEST_F(RendererRegistryTest, the_map_admits_new_ids_only_below_the_cap) {
  RendererMap map;
  for (std::size_t i = 0; i < kMaxRegisteredRenderers; ++i) map.emplace("id" + std::to_string(i), renderer::Renderer{});
  EXPECT_FALSE(admits_renderer(map, "one-more"));
  EXPECT_TRUE(admits_renderer(map, "id7"));
}

}  // namespace
}  // namespace corvane::renderer_registry
