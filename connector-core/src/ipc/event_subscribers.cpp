#include "ipc/event_subscribers.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "logging/logging.hpp"

namespace corvane::ipc {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::ipc";
constexpr std::string_view kRelayPrefix = "relay_event ";

struct Subscriber {
  std::uint64_t id = 0;
  std::shared_ptr<SubscriberQueue> queue;
};

struct Registry {
  std::mutex mutex;
  std::vector<Subscriber> subscribers;  // guarded by mutex, registration order
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::atomic<std::uint64_t> g_next_id{1};

void prune_closed(std::vector<Subscriber>& subscribers) {
  std::erase_if(subscribers, [](const Subscriber& subscriber) { return subscriber.queue->closed(); });
}

}  // namespace

SubscriberQueue::SubscriberQueue(std::size_t capacity, std::function<void()> wake, SendNow send_now)
    : capacity_(capacity), wake_(std::move(wake)), send_now_(std::move(send_now)) {}

bool SubscriberQueue::push(EventLine line) {
  bool overflowed = false;
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (send_now_ && lines_.empty() && !writing_) {
      // Under the lock: no other write interleaves, and the socket stays open until close().
      const std::size_t sent = send_now_(*line);
      if (sent >= line->size()) return true;
      if (sent > 0) line = std::make_shared<const std::string>(line->substr(sent));
    }
    if (lines_.size() >= capacity_) {
      ++overflows_;
      closed_ = true;
      overflowed = true;
      lines_.clear();
    } else {
      was_empty = lines_.empty();
      lines_.push_back(std::move(line));
    }
  }
  if (overflowed) {
    CORVANE_LOG_WARN(kTarget, "[IPC] event subscriber fell {} lines behind \u2014 dropped", capacity_);
    if (wake_) wake_();
    return false;
  }
  if (was_empty && wake_) wake_();
  return true;
}

std::vector<EventLine> SubscriberQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<EventLine> taken(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  writing_ = !taken.empty();
  return taken;
}

void SubscriberQueue::batch_written() {
  std::lock_guard lock(mutex_);
  writing_ = false;
}

void SubscriberQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    lines_.clear();
  }
  if (wake_) wake_();
}

bool SubscriberQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t SubscriberQueue::dropped_for_overflow() const {
  std::lock_guard lock(mutex_);
  return overflows_;
}

std::uint64_t register_event_subscriber(std::shared_ptr<SubscriberQueue> queue) {
  const std::uint64_t id = g_next_id.fetch_add(1);
  std::size_t count = 0;
  {
    std::lock_guard lock(registry().mutex);
    prune_closed(registry().subscribers);
    registry().subscribers.push_back({id, std::move(queue)});
    count = registry().subscribers.size();
  }
  CORVANE_LOG_INFO(kTarget, "[IPC] GUI transport subscriber registered (count={})", count);
  return id;
}

void unregister_event_subscriber(std::uint64_t id) {
  std::size_t count = 0;
  {
    std::lock_guard lock(registry().mutex);
    std::erase_if(registry().subscribers, [id](const Subscriber& subscriber) { return subscriber.id == id; });
    count = registry().subscribers.size();
  }
  CORVANE_LOG_INFO(kTarget, "[IPC] GUI transport subscriber disconnected (count={})", count);
}

std::size_t subscriber_count() {
  std::lock_guard lock(registry().mutex);
  prune_closed(registry().subscribers);
  return registry().subscribers.size();
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string text;
  text.reserve(name.size() + payload_json.size() + 24);
  text.append("{\"event\":").append(name).append(",\"payload\":").append(payload_json).append("}\n");
  return text;
}

bool broadcast_line(const EventLine& line) {
  std::vector<std::shared_ptr<SubscriberQueue>> targets;
  {
    std::lock_guard lock(registry().mutex);
    prune_closed(registry().subscribers);
    targets.reserve(registry().subscribers.size());
    for (const auto& subscriber : registry().subscribers) targets.push_back(subscriber.queue);
  }
  bool taken = false;
  for (const auto& queue : targets) taken = queue->push(line) || taken;
  return taken;
}

bool broadcast_transport_event_text(std::string_view event, std::string_view payload_json) {
  return broadcast_line(std::make_shared<const std::string>(event_line(event, payload_json)));
}

bool broadcast_transport_event(std::string_view event, const nlohmann::json& payload) {
  std::string payload_json;
  try {
    payload_json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    CORVANE_LOG_WARN(kTarget, "[IPC] broadcast serialize failed for {}: {}", event, error.what());
    return false;
  }
  return broadcast_transport_event_text(event, payload_json);
}

std::optional<RelayEvent> parse_relay_event(std::string_view line) {
  if (!line.starts_with(kRelayPrefix)) return std::nullopt;
  auto value = json::parse_strict(line.substr(kRelayPrefix.size()), 64 * 1024);
  if (!value || !value.value().is_object()) return std::nullopt;
  const auto& object = value.value();
  const auto event = object.find("event");
  if (event == object.end() || !event->is_string()) return std::nullopt;
  RelayEvent relay{event->get<std::string>(), "{}"};
  if (const auto payload = object.find("payload"); payload != object.end()) relay.payload_json = payload->dump();
  return relay;
}

void reset_subscribers_for_tests() {
  std::lock_guard lock(registry().mutex);
  for (auto& subscriber : registry().subscribers) subscriber.queue->close();
  registry().subscribers.clear();
}

}  // namespace corvane::ipc
