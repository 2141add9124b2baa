#include "ipc/event_subscribers.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "logging/logging.hpp"

namespace corvane::ipc {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::ipc";
constexpr std::string_view kRelayPrefix = "relay_event ";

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

EventSubscribers::EventSubscribers() : subscribers_(std::make_shared<const SubscriberList>()) {}

std::size_t EventSubscribers::rebuild_locked(const std::function<bool(const Subscriber&)>& keep,
                                             std::optional<Subscriber> added) {
  auto next = std::make_shared<SubscriberList>();
  next->reserve(subscribers_->size() + 1);
  for (const auto& subscriber : *subscribers_) {
    if (!subscriber.queue->closed() && keep(subscriber)) next->push_back(subscriber);
  }
  if (added) next->push_back(std::move(*added));
  subscribers_ = std::move(next);
  return subscribers_->size();
}

std::uint64_t EventSubscribers::register_subscriber(std::shared_ptr<SubscriberQueue> queue) {
  std::uint64_t id = 0;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    count = rebuild_locked([](const Subscriber&) { return true; }, Subscriber{id, std::move(queue)});
  }
  CORVANE_LOG_INFO(kTarget, "[IPC] GUI transport subscriber registered (count={})", count);
  return id;
}

void EventSubscribers::unregister_subscriber(std::uint64_t id) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = rebuild_locked([id](const Subscriber& subscriber) { return subscriber.id != id; });
  }
  CORVANE_LOG_INFO(kTarget, "[IPC] GUI transport subscriber disconnected (count={})", count);
}

std::size_t EventSubscribers::count() {
  std::lock_guard lock(mutex_);
  return rebuild_locked([](const Subscriber&) { return true; });
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string text;
  text.reserve(name.size() + payload_json.size() + 24);
  text.append("{\"event\":").append(name).append(",\"payload\":").append(payload_json).append("}\n");
  return text;
}

bool EventSubscribers::broadcast_line(const EventLine& line) {
  std::shared_ptr<const SubscriberList> targets;
  {
    std::lock_guard lock(mutex_);
    targets = subscribers_;
  }
  bool taken = false;
  for (const auto& subscriber : *targets) taken = subscriber.queue->push(line) || taken;
  return taken;
}

bool EventSubscribers::broadcast_transport_event_text(std::string_view event, std::string_view payload_json) {
  return broadcast_line(std::make_shared<const std::string>(event_line(event, payload_json)));
}

bool EventSubscribers::broadcast_transport_event(std::string_view event, const nlohmann::json& payload) {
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

}  // namespace corvane::ipc
