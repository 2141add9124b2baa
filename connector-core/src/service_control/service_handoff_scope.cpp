#include "service_control/service_handoff_scope.hpp"

#include "logging/logging.hpp"

namespace corvane::daemon {
namespace {

constexpr std::string_view kHandoffTarget = "corvane_connector_core::auth";

}  // namespace

std::atomic<std::uint64_t>& service_handoff_depth() {
  static std::atomic<std::uint64_t> depth{0};
  return depth;
}

ServiceHandoffScope::ServiceHandoffScope() {
  if (service_handoff_depth().fetch_add(1) == 0) {
    CORVANE_LOG_INFO(kHandoffTarget, "[AuthHandoff] handoff started \u2014 refresh ownership latched to service");
  }
}

ServiceHandoffScope::~ServiceHandoffScope() { leave(); }

void ServiceHandoffScope::leave() {
  auto& depth = service_handoff_depth();
  std::uint64_t before = depth.load();
  while (before != 0 && !depth.compare_exchange_weak(before, before - 1)) {
  }
  if (before == 1) CORVANE_LOG_INFO(kHandoffTarget, "[AuthHandoff] handoff ended \u2014 refresh ownership normal");
}

}  // namespace corvane::daemon
