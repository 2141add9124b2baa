#include "auth/service_refresh_slots.hpp"

#include "logging/logging.hpp"

namespace corvane::auth {

std::optional<std::string> service_memory_refresh_fp(ServiceMemoryRefreshFp& memory) {
  auto slot = memory.fp.lock();
  if (slot.was_poisoned()) return std::nullopt;
  return *slot;
}

void remember_service_memory_refresh_fp(ServiceMemoryRefreshFp& memory, std::string_view fp) {
  if (fp.empty()) return;
  auto slot = memory.fp.lock();
  if (slot.was_poisoned()) return;
  *slot = std::string(fp);
}

void register_service_force_refresh(ServiceRefreshWake& wake, ForceRefreshSender sender) {
  *wake.sender.lock() = std::move(sender);
}

void signal_service_immediate_refresh(ServiceRefreshWake& wake) {
  auto slot = wake.sender.lock();
  if (!*slot || !(*slot)()) return;
  CORVANE_LOG_INFO("corvane_connector_core::auth", "[Auth:lifecycle] signaled service immediate refresh");
}

}  // namespace corvane::auth
