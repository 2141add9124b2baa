#include "auth/service_refresh_slots.hpp"

#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

PoisonMutex<std::optional<std::string>>& memory_refresh_fp_slot() {
  static PoisonMutex<std::optional<std::string>> slot;
  return slot;
}

}  // namespace

std::optional<std::string> service_memory_refresh_fp() {
  auto slot = memory_refresh_fp_slot().lock();
  if (slot.was_poisoned()) return std::nullopt;
  return *slot;
}

void remember_service_memory_refresh_fp(std::string_view fp) {
  if (fp.empty()) return;
  auto slot = memory_refresh_fp_slot().lock();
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

void reset_service_refresh_slots_for_tests() {
  *memory_refresh_fp_slot().lock() = std::nullopt;
}

}  // namespace corvane::auth
