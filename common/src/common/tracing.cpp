#include "common/tracing.hpp"

#include <mutex>

#include <fmt/format.h>

namespace corvane::tracing {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Subscriber> subscriber;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// Called with the slot's mutex held.
std::shared_ptr<Subscriber> exchange_locked(std::shared_ptr<Subscriber> next) {
  auto previous = std::move(slot().subscriber);
  slot().subscriber = std::move(next);
  const std::uint8_t level =
      slot().subscriber ? static_cast<std::uint8_t>(slot().subscriber->max_level()) : 0;
  detail::g_max_level.store(level, std::memory_order_relaxed);
  return previous;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

Field::Field(std::string_view field_name, double number)
    : name(field_name), value(fmt::format("{}", number)), is_text(false) {}

Field Field::debug(std::string_view field_name, std::string_view rendered) {
  Field field(field_name, rendered);
  field.is_text = false;
  return field;
}

const Field* Event::find(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Event::field(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->value : std::string();
}

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) {
  std::shared_ptr<Subscriber> subscriber;
  {
    std::lock_guard lock(slot().mutex);
    subscriber = slot().subscriber;
  }
  // The subscriber runs outside the lock: it may emit events of its own.
  if (!subscriber || !subscriber->enabled(level, target)) return;
  subscriber->on_event(Event{level, target, message, fields});
}
}  // namespace detail

Status set_global_default(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(slot().mutex);
  if (slot().subscriber) return Error(std::string(kAlreadySetText), "tracing_already_set");
  exchange_locked(std::move(subscriber));
  return {};
}

bool has_global_default() {
  std::lock_guard lock(slot().mutex);
  return slot().subscriber != nullptr;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(slot().mutex);
  previous_ = exchange_locked(std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() {
  std::lock_guard lock(slot().mutex);
  exchange_locked(std::move(previous_));
}

}  // namespace corvane::tracing
