// The page's stop of the exclusive engine ends the watch over the computer's own output as a
// renderer's stop does: a stopped engine reads as alive to that watch, which would never end and
// never send the output's listening report.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/routed_command.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// The app's exclusive output as the transport side sees it (the state's own engine), and the
// listening reports it posts.
class EngineOutputAndReports final : public transport::ExclusiveOutputControl, public transport::ListeningReports {
 public:
  void attach(const std::shared_ptr<app_state_lock::AppStateLock>& state) { state_ = state; }

  Status exclusive_pause() override { return engine().pause(); }
  Status exclusive_resume() override { return engine().resume(); }
  Status exclusive_stop() override { return engine().stop(); }
  transport::ExclusivePlaybackState exclusive_state() override {
    const auto state = engine().get_state();
    return {state.is_playing, state.is_buffering, state.ended};
  }
  std::optional<std::string> take_pending_open_report() override { return std::nullopt; }
  std::optional<std::string> take_zone_badge_reason() override { return std::nullopt; }

  void flush_listening_field_report_for(const transport::SharedState&, std::string_view renderer_id) override {
    std::lock_guard lock(mutex_);
    flushed_.emplace_back(renderer_id);
  }
  std::vector<std::string> flushed() const {
    std::lock_guard lock(mutex_);
    return flushed_;
  }

 private:
  local_output::ExclusiveAudioEngine& engine() { return local_output::exclusive_engine_of(*state_.lock()); }

  std::weak_ptr<app_state_lock::AppStateLock> state_;
  mutable std::mutex mutex_;
  std::vector<std::string> flushed_;
};

TEST(ExclusiveEngineCommandsTest, the_pages_stop_ends_the_watch_and_sends_the_listening_report) {
  const fs::path dir = fs::path(std::getenv("HOME")) / "exclusive-engine-commands";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path list = dir / "devices.json";
  std::ofstream(list) << nlohmann::json::array({{{"name", "Test DAC"},
                                                 {"uid", "usb:152a:8750:SER1:0"},
                                                 {"formats", {"S16_LE"}},
                                                 {"rates", {44100}},
                                                 {"capture", (dir / "dac.raw").string()}}})
                             .dump();
  ::setenv("CORVANE_AUDIO_OUTPUT_DEVICES", list.c_str(), 1);

  const auto output = std::make_shared<EngineOutputAndReports>();
  const auto transport = std::make_shared<transport::TransportAreas>(
      transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
      transport::TransportAreas::Parts{.exclusive_output = output, .listening_reports = output});
  const auto state =
      state::new_state(registry::registry_without_listeners(), playback::playback_without_parts(), transport, dir);
  output->attach(state);
  corvane::commands::start_exclusive_evidence_monitor(*transport, state, "local-native:dac", 240);

  CommandContext context;
  context.state = state;
  context.transport = transport;
  const auto answer = routed_command::call("exclusive_stop", nlohmann::json::object(), context);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(output->flushed(), std::vector<std::string>{"local-native:dac"});

  // A second stop finds no watch left to end and reports nothing again.
  ASSERT_TRUE(routed_command::call("exclusive_stop", nlohmann::json::object(), context).resolved);
  EXPECT_EQ(output->flushed(), std::vector<std::string>{"local-native:dac"});
}

}  // namespace
}  // namespace corvane::app
