#include "transport/transport_neighbours.hpp"

#include "common/installed_hooks.hpp"

namespace corvane::transport_neighbours {
namespace {

InstalledHooks<Neighbours>& installed() {
  static InstalledHooks<Neighbours> hooks;
  return hooks;
}

template <typename Slot, typename... Args>
Status call_or_fail(const Slot& slot, std::string_view unavailable, Args&&... args) {
  if (!slot) return fail(std::string(unavailable));
  return slot(std::forward<Args>(args)...);
}

}  // namespace

void install(Neighbours neighbours) { installed().install(std::move(neighbours)); }

std::shared_ptr<const Neighbours> current() { return installed().current(); }

std::vector<hook_slots::Slot> slots(const Neighbours& set) {
  return hook_slots::every_slot_of<Neighbours>({
      {"service.is_alive", bool(set.service.is_alive)},
      {"service.send_line", bool(set.service.send_line)},
      {"service.broadcast", bool(set.service.broadcast)},
  });
}

bool service_is_alive() {
  const auto neighbours = current();
  return neighbours->service.is_alive && neighbours->service.is_alive();
}

Status service_send_line(const std::string& line, std::chrono::milliseconds limit) {
  return call_or_fail(current()->service.send_line, kServiceUnavailable, line, limit);
}

bool service_broadcast(std::string_view event, const std::string& payload_json) {
  const auto neighbours = current();
  return neighbours->service.broadcast && neighbours->service.broadcast(event, payload_json);
}

}  // namespace corvane::transport_neighbours
