#include "ipc/event_subscribers.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::ipc {
namespace {

TEST(RelayEvent, lines_that_are_events_and_lines_that_are_not) {
  struct Case {
    std::string line;
    bool is_event;
    std::string event;
    std::string payload_json;
  };
  const std::vector<Case> cases = {
      {R"(relay_event {"event":"transport-state-changed","payload":{"state":"PLAYING"}})", true,
       "transport-state-changed", R"({"state":"PLAYING"})"},
      {R"(relay_event {"event":"a"})", true, "a", "{}"},
      {R"(relay_event {"event":"a","payload":null})", true, "a", "null"},
      {R"(relay_event   {"event":"a","payload":[1]}  )", true, "a", "[1]"},
      {R"(relay_event {"event":7})", false, "", ""},
      {R"(relay_event ["event","a"])", false, "", ""},
      {R"(relay_event {"event":"a")", false, "", ""},
      {R"(relay_event {"event":"a"} trailing)", false, "", ""},
      {R"(relay_event {"event":"a","event":"b"})", false, "", ""},
      {R"(relay_event{"event":"a"})", false, "", ""},
      {R"(RELAY_EVENT {"event":"a"})", false, "", ""},
      {"relay_event ", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_relay_event(c.line);
    ASSERT_EQ(parsed.has_value(), c.is_event) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->event, c.event) << c.line;
    EXPECT_EQ(parsed->payload_json, c.payload_json) << c.line;
  }
}

TEST(EventSubscribers, every_subscriber_gets_every_line_in_order_and_a_laggard_is_dropped) {
  EventSubscribers subscribers;
  EXPECT_FALSE(subscribers.broadcast_transport_event("transport-state-changed", nlohmann::json::object()));

  int wakes = 0;
  auto fast = std::make_shared<SubscriberQueue>(8, [&wakes] { ++wakes; });
  auto slow = std::make_shared<SubscriberQueue>(3, nullptr);
  const auto fast_id = subscribers.register_subscriber(fast);
  subscribers.register_subscriber(slow);
  ASSERT_EQ(subscribers.count(), 2u);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(subscribers.broadcast_transport_event("n", {{"i", i}}));
  const auto lines = fast->take_all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*lines[0], "{\"event\":\"n\",\"payload\":{\"i\":0}}\n");
  EXPECT_EQ(*lines[2], "{\"event\":\"n\",\"payload\":{\"i\":2}}\n");
  EXPECT_EQ(wakes, 1) << "woken when its queue turned non-empty, not per line";

  // The slow one never read: its fourth line overflows it and it leaves the registry.
  EXPECT_TRUE(subscribers.broadcast_transport_event("n", {{"i", 3}}));
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(slow->dropped_for_overflow(), 1u);
  EXPECT_EQ(subscribers.count(), 1u);
  EXPECT_EQ(fast->take_all().size(), 1u);

  subscribers.unregister_subscriber(fast_id);
  EXPECT_EQ(subscribers.count(), 0u);
  EXPECT_FALSE(fast->push(std::make_shared<const std::string>("x")) && fast->closed());
}

// The writer is woken when a line arrives while it is idle and keeps taking until it finds the
// queue empty; a lost wake-up would leave events stuck, a wake per line would cost one hand-over
// per event.
TEST(EventSubscribers, the_writer_is_woken_once_per_idle_spell_and_takes_every_line_in_order) {
  int wakes = 0;
  SubscriberQueue queue(8, [&wakes] { ++wakes; });
  auto line = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  std::vector<EventLine> taken;
  auto take = [&] {
    queue.take_all(taken);
    std::string text;
    for (const auto& each : taken) text += *each;
    return text;
  };

  ASSERT_TRUE(queue.push(line("a\n")));
  ASSERT_TRUE(queue.push(line("b\n")));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(take(), "a\nb\n");
  // Still writing a and b: the next line waits for the writer's next take, with no new wake.
  ASSERT_TRUE(queue.push(line("c\n")));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(take(), "c\n");
  EXPECT_EQ(take(), "") << "nothing left: the writer goes idle";

  ASSERT_TRUE(queue.push(line("d\n")));
  EXPECT_EQ(wakes, 2) << "an idle writer is woken again";
  queue.close();
  EXPECT_EQ(wakes, 3) << "close wakes the writer to end the stream";
  EXPECT_FALSE(queue.push(line("e\n")));
  EXPECT_EQ(take(), "") << "nothing is written after close";
  EXPECT_EQ(wakes, 3);
}

TEST(EventSubscribers, a_payload_that_cannot_be_written_is_not_broadcast) {
  EventSubscribers subscribers;
  auto queue = std::make_shared<SubscriberQueue>(8, nullptr);
  subscribers.register_subscriber(queue);
  EXPECT_FALSE(subscribers.broadcast_transport_event("n", nlohmann::json(std::string("\xff\xfe"))));
  EXPECT_TRUE(queue->take_all().empty());
}

TEST(EventSubscribers, each_set_of_subscribers_hears_only_its_own_broadcasts) {
  EventSubscribers service;
  EventSubscribers other;
  auto queue = std::make_shared<SubscriberQueue>(8, nullptr);
  service.register_subscriber(queue);
  EXPECT_FALSE(other.broadcast_transport_event_text("n", "{}"));
  EXPECT_TRUE(queue->take_all().empty());
  EXPECT_TRUE(service.broadcast_transport_event_text("n", "{}"));
  EXPECT_EQ(queue->take_all().size(), 1u);
}

}  // namespace
}  // namespace corvane::ipc
