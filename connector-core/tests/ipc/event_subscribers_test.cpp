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
  reset_subscribers_for_tests();
  EXPECT_FALSE(broadcast_transport_event("transport-state-changed", nlohmann::json::object()));

  int wakes = 0;
  auto fast = std::make_shared<SubscriberQueue>(8, [&wakes] { ++wakes; });
  auto slow = std::make_shared<SubscriberQueue>(3, nullptr);
  const auto fast_id = register_event_subscriber(fast);
  register_event_subscriber(slow);
  ASSERT_EQ(subscriber_count(), 2u);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(broadcast_transport_event("n", {{"i", i}}));
  const auto lines = fast->take_all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*lines[0], "{\"event\":\"n\",\"payload\":{\"i\":0}}\n");
  EXPECT_EQ(*lines[2], "{\"event\":\"n\",\"payload\":{\"i\":2}}\n");
  EXPECT_EQ(wakes, 1) << "woken when its queue turned non-empty, not per line";

  // The slow one never read: its fourth line overflows it and it leaves the registry.
  EXPECT_TRUE(broadcast_transport_event("n", {{"i", 3}}));
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(slow->dropped_for_overflow(), 1u);
  EXPECT_EQ(subscriber_count(), 1u);
  EXPECT_EQ(fast->take_all().size(), 1u);

  unregister_event_subscriber(fast_id);
  EXPECT_EQ(subscriber_count(), 0u);
  EXPECT_FALSE(fast->push(std::make_shared<const std::string>("x")) && fast->closed());
}

// The socket takes what the test allows; whatever it did not take must come out of the queue
// next, before any later line, and nothing is sent past a busy writer or after close.
TEST(EventSubscribers, lines_sent_at_once_never_overtake_queued_ones) {
  std::string socket;
  std::size_t room = 0;
  int wakes = 0;
  SubscriberQueue queue(
      8, [&wakes] { ++wakes; },
      [&](std::string_view text) {
        const std::size_t taken = std::min(room, text.size());
        socket.append(text.substr(0, taken));
        room -= taken;
        return taken;
      });
  auto line = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  auto queued = [&queue] {
    std::string text;
    for (const auto& taken : queue.take_all()) text += *taken;
    return text;
  };

  room = 100;
  ASSERT_TRUE(queue.push(line("a\n")));
  EXPECT_EQ(socket, "a\n");
  EXPECT_EQ(wakes, 0) << "nothing queued, nobody to wake";

  room = 2;  // "bbb\n" goes out in part
  ASSERT_TRUE(queue.push(line("bbb\n")));
  room = 100;
  ASSERT_TRUE(queue.push(line("c\n")));
  EXPECT_EQ(socket, "a\nbb");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queued(), "b\nc\n");

  // The writer is still writing its batch: a new line waits behind it.
  ASSERT_TRUE(queue.push(line("d\n")));
  EXPECT_EQ(socket, "a\nbb");
  queue.batch_written();
  EXPECT_EQ(queued(), "d\n");
  queue.batch_written();

  ASSERT_TRUE(queue.push(line("e\n")));
  EXPECT_EQ(socket, "a\nbbe\n");

  queue.close();
  EXPECT_FALSE(queue.push(line("f\n")));
  EXPECT_EQ(socket, "a\nbbe\n");
}

TEST(EventSubscribers, a_payload_that_cannot_be_written_is_not_broadcast) {
  reset_subscribers_for_tests();
  auto queue = std::make_shared<SubscriberQueue>(8, nullptr);
  register_event_subscriber(queue);
  EXPECT_FALSE(broadcast_transport_event("n", nlohmann::json(std::string("\xff\xfe"))));
  EXPECT_TRUE(queue->take_all().empty());
  reset_subscribers_for_tests();
}

}  // namespace
}  // namespace corvane::ipc
