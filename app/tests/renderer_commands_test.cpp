#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/app_state_lock.hpp"
#include "command_handler.hpp"
#include "commands/command_bodies.hpp"
#include "state/app_state.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app::commands {
namespace {

struct Answered {
  bool resolved = false;
  nlohmann::json value;
};

Answered run_get_renderers(std::shared_ptr<app_state_lock::AppStateLock> state) {
  Answered answered;
  CommandContext context;
  context.state = std::move(state);
  CommandInvocation invocation{"get_renderers", nlohmann::json::object(),
                               AnswerChannel([&answered](bool resolved, std::string json_value) {
                                 answered = {resolved, nlohmann::json::parse(json_value)};
                               }),
                               std::move(context)};
  run_command_body(*find_command("get_renderers"), invocation);
  return answered;
}

renderer::Renderer playable(std::string id, std::string ip, std::string name) {
  renderer::Renderer r;
  r.id = std::move(id);
  r.ip = ip;
  r.name = std::move(name);
  r.location = "http://" + ip + "/d.xml";
  r.control_url = "http://" + ip + "/avt";
  r.can_play = true;
  return r;
}

TEST(GetRenderers, empty_registry_answers_an_empty_array) {
  const auto answered = run_get_renderers(std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()));
  EXPECT_TRUE(answered.resolved);
  EXPECT_EQ(answered.value, nlohmann::json::array());
}

TEST(GetRenderers, list_has_settings_applied_and_equal_names_made_distinct) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  {
    auto locked = state->lock();
    locked.value()->renderers.emplace("uuid:a", playable("uuid:a", "10.0.0.5", "Kitchen"));
    locked.value()->renderers.emplace("uuid:b", playable("uuid:b", "10.0.0.6", "Kitchen"));
    locked.value()->device_settings["uuid:a"].resync_delay_ms = 300;  // not an allowed delay
    locked.value()->device_settings["uuid:b"].resync_delay_ms = 500;
  }
  const auto answered = run_get_renderers(state);
  ASSERT_TRUE(answered.resolved);
  ASSERT_EQ(answered.value.size(), 2u);
  for (const auto& entry : answered.value) {
    if (entry["id"] == "uuid:a") {
      EXPECT_EQ(entry["name"], "Kitchen (10.0.0.5)");
      EXPECT_EQ(entry["resync_delay_ms"], 0);
    } else {
      EXPECT_EQ(entry["name"], "Kitchen (10.0.0.6)");
      EXPECT_EQ(entry["resync_delay_ms"], 500);
    }
  }
}

TEST(GetRenderers, poisoned_state_answers_the_lock_error) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  try {
    auto locked = state->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const auto answered = run_get_renderers(state);
  EXPECT_FALSE(answered.resolved);
  EXPECT_EQ(answered.value, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvane::app::commands
