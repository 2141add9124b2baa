#pragma once
// The slots of a table of hooks or neighbours by name, and whether each is filled, so that a
// program can say which of them its wiring leaves empty. Each table lists its slots in one
// function beside its definition, through `every_slot_of`, which fails to compile when the
// table holds a member the list does not count.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::hook_slots {

struct Slot {
  std::string_view name;  // the member's path in its table: "monitors.start_transport_monitor"
  bool is_set = false;
};

// Every std::function has this size whatever its signature: a table of N slots (and
// `other_bytes` of settings) has a known size, and a member added but not listed changes it.
inline constexpr std::size_t kSlotBytes = sizeof(std::function<void()>);

template <typename Table, std::size_t other_bytes = 0, std::size_t count>
std::vector<Slot> every_slot_of(const Slot (&slots)[count]) {
  static_assert(sizeof(Table) == count * kSlotBytes + other_bytes,
                "a member of this table is not listed among its slots");
  return {slots, slots + count};
}

// "<table>.<slot>" for each empty slot, in listed order.
inline void append_empty(std::string_view table, const std::vector<Slot>& slots, std::vector<std::string>& names) {
  for (const Slot& slot : slots) {
    if (!slot.is_set) names.push_back(std::string(table) + "." + std::string(slot.name));
  }
}

}  // namespace corvane::hook_slots
