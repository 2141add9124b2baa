#include "ipc/event_subscribers.hpp"

#include <atomic>
#include <utility>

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

using SubscriberList = std::vector<Subscriber>;

// A broadcast takes the current list under the lock and pushes outside it; a change of
// subscribers builds a new list, so a broadcast neither copies the list nor allocates.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const SubscriberList> subscribers = std::make_shared<const SubscriberList>();  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::atomic<std::uint64_t> g_next_id{1};

// The open subscribers, with `keep` deciding which of them stay; the new list's size.
template <typename Keep>
std::size_t rebuild_locked(Registry& registry, Keep keep, std::optional<Subscriber> added = std::nullopt) {
  auto next = std::make_shared<SubscriberList>();
  next->reserve(registry.subscribers->size() + 1);
  for (const auto& subscriber : *registry.subscribers) {
    if (!subscriber.queue->closed() && keep(subscriber)) next->push_back(subscriber);
  }
  if (added) next->push_back(std::move(*added));
  registry.subscribers = std::move(next);
  return registry.subscribers->size();
}

std::shared_ptr<const SubscriberList> current_subscribers() {
  std::lock_guard lock(registry().mutex);
  return registry().subscribers;
}

}  // namespace

SubscriberQueue::SubscriberQueue(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

bool SubscriberQueue::push(EventLine line) {
  bool overflowed = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (lines_.size() >= capacity_) {
      ++overflows_;
      closed_ = true;
      overflowed = true;
      lines_.clear();
    } else {
      lines_.push_back(std::move(line));
      wake = !writer_awake_;
      writer_awake_ = true;
    }
  }
  if (overflowed) {
    CORVANE_LOG_WARN(kTarget, "[IPC] event subscriber fell {} lines behind \u2014 dropped", capacity_);
    if (wake_) wake_();
    return false;
  }
  if (wake && wake_) wake_();
  return true;
}

void SubscriberQueue::take_all(std::vector<EventLine>& into) {
  into.clear();
  std::lock_guard lock(mutex_);
  into.swap(lines_);
  writer_awake_ = !into.empty();
}

std::vector<EventLine> SubscriberQueue::take_all() {
  std::vector<EventLine> taken;
  take_all(taken);
  return taken;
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
    count = rebuild_locked(registry(), [](const Subscriber&) { return true; }, Subscriber{id, std::move(queue)});
  }
  CORVANE_LOG_INFO(kTarget, "[IPC] GUI transport subscriber registered (count={})", count);
  return id;
}

void unregister_event_subscriber(std::uint64_t id) {
  std::size_t count = 0;
  {
    std::lock_guard lock(registry().mutex);
    count = rebuild_locked(registry(), [id](const Subscriber& subscriber) { return subscriber.id != id; });
  }
  CORVANE_LOG_INFO(kTarget, "[IPC] GUI transport subscriber disconnected (count={})", count);
}

std::size_t subscriber_count() {
  std::lock_guard lock(registry().mutex);
  return rebuild_locked(registry(), [](const Subscriber&) { return true; });
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string text;
  text.reserve(name.size() + payload_json.size() + 24);
  text.append("{\"event\":").append(name).append(",\"payload\":").append(payload_json).append("}\n");
  return text;
}

bool broadcast_line(const EventLine& line) {
  const std::shared_ptr<const SubscriberList> targets = current_subscribers();
  bool taken = false;
  for (const auto& subscriber : *targets) taken = subscriber.queue->push(line) || taken;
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
  std::shared_ptr<const SubscriberList> dropped;
  {
    std::lock_guard lock(registry().mutex);
    dropped = std::exchange(registry().subscribers, std::make_shared<const SubscriberList>());
  }
  for (const auto& subscriber : *dropped) subscriber.queue->close();
}

}  // namespace corvane::ipc
