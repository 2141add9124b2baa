#pragma once
// Structured events: a level, a target naming the emitting module ("corvane_local::jobs"), a
// message and named fields. One process-wide subscriber receives them; with none installed an
// event costs one relaxed atomic load.
//
//   tracing::emit(tracing::Level::Info, "corvane_local::jobs", "claimed read_tags job",
//                 {{"job_id", job.id}, {"job_type", job.job_type}});

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"

namespace corvane::tracing {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// One named value. Text values are kept as given; numbers, booleans and values recorded in
// their debug form are rendered to text and marked `is_text = false`, so that a subscriber
// can tell a text from the rendering of another kind of value.
struct Field {
  std::string name;
  std::string value;
  bool is_text = true;

  Field(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  Field(std::string_view field_name, const std::string& text) : name(field_name), value(text) {}
  Field(std::string_view field_name, const char* text) : name(field_name), value(text) {}
  Field(std::string_view field_name, bool flag)
      : name(field_name), value(flag ? "true" : "false"), is_text(false) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Field(std::string_view field_name, T number)
      : name(field_name), value(std::to_string(number)), is_text(false) {}
  Field(std::string_view field_name, double number);

  // A value given in its debug form (for a text: quoted).
  static Field debug(std::string_view field_name, std::string_view rendered);
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;

  const Field* find(std::string_view name) const;
  // The named field's value, or empty.
  std::string field(std::string_view name) const;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level this subscriber may want; lets emitters skip building events.
  virtual Level max_level() const { return Level::Trace; }
  virtual bool enabled(Level level, std::string_view target) const {
    (void)target;
    return level <= max_level();
  }
  virtual void on_event(const Event& event) = 0;
};

namespace detail {
// 0 while no subscriber listens, else its max_level().
extern std::atomic<std::uint8_t> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields);
}  // namespace detail

// Cheap test before building an event's fields.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void emit(Level level, std::string_view target, std::string_view message,
                 const std::vector<Field>& fields) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, message, fields);
}

inline constexpr std::string_view kAlreadySetText =
    "a global default trace dispatcher has already been set";

// Installs the process's subscriber; fails when one is installed already.
Status set_global_default(std::shared_ptr<Subscriber> subscriber);
bool has_global_default();

// Puts `subscriber` in place for its lifetime and restores the previous one afterwards (tests
// that record what a piece of code emits).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

// An optional number written as "Some(n)" or "None".
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace corvane::tracing
