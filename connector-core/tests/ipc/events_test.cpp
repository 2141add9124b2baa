#include "ipc/events.hpp"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::events {
namespace {

TEST(EventEmitter, each_operation_sends_its_event_name_and_body) {
  renderer::Renderer living_room;
  living_room.id = "uuid:living-room";
  living_room.name = "Living Room";

  struct Case {
    std::function<void(CorvaneEventEmitter&)> emit;
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {[](CorvaneEventEmitter& e) { e.emit_volume_changed("r1", 37); }, "volume-changed",
       R"({"rendererId":"r1","volume":37})"},
      {[](CorvaneEventEmitter& e) { e.emit_volume_changed("r2", 255); }, "volume-changed",
       R"({"rendererId":"r2","volume":255})"},
      {[](CorvaneEventEmitter& e) { e.emit_renderers_updated({}); }, "renderers-updated", "[]"},
      {[&](CorvaneEventEmitter& e) { e.emit_renderers_updated({living_room}); },
       "renderers-updated", "[" + renderer::to_json_text(living_room) + "]"},
      {[](CorvaneEventEmitter& e) { e.emit_discovery_degraded(nullptr); },
       "corvane://discovery-degraded", "null"},
      {[](CorvaneEventEmitter& e) {
         e.emit_discovery_status({{"phase", "ssdp_complete"}, {"count", 2}});
       },
       "discovery-status", R"({"count":2,"phase":"ssdp_complete"})"},
  };
  for (const auto& c : cases) {
    RecordingEventEmitter emitter;
    c.emit(emitter);
    const auto events = emitter.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].payload_json, c.body);
  }
}

TEST(EventEmitter, renderer_name_with_invalid_utf8_still_reaches_the_web_view) {
  renderer::Renderer broken;
  broken.id = "r1";
  broken.name = "Kitchen \xff";
  RecordingEventEmitter emitter;
  emitter.emit_renderers_updated({broken});
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  const auto body = nlohmann::json::parse(events[0].payload_json);
  EXPECT_EQ(body.at(0).at("name"), "Kitchen \xEF\xBF\xBD");
}

TEST(EventEmitter, failing_sink_is_dropped_silently) {
  struct ThrowingSink : EventSink {
    void emit(std::string_view, std::string) override { throw std::runtime_error("closed"); }
  };
  SinkEventEmitter emitter(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(emitter.emit_volume_changed("r1", 1));
  EXPECT_NO_THROW(emitter.emit_discovery_status(nlohmann::json::object()));
}

}  // namespace
}  // namespace corvane::events
