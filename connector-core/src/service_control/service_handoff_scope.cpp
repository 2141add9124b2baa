#include "service_control/service_handoff_scope.hpp"

#include "logging/logging.hpp"

namespace corvane::daemon {
namespace {

constexpr std::string_view kHandoffTarget = "corvane_connector_core::auth";

}  // namespace

ServiceHandoffScope::ServiceHandoffScope(ServiceHandoffDepth& handoff) : handoff_(handoff) {
  if (handoff_.depth.fetch_add(1) == 0) {
    CORVANE_LOG_INFO(kHandoffTarget, "[AuthHandoff] handoff started \u2014 refresh ownership latched to service");
  }
}

ServiceHandoffScope::~ServiceHandoffScope() { leave(handoff_); }

void ServiceHandoffScope::leave(ServiceHandoffDepth& handoff) {
  std::uint64_t before = handoff.depth.load();
  while (before != 0 && !handoff.depth.compare_exchange_weak(before, before - 1)) {
  }
  if (before == 1) CORVANE_LOG_INFO(kHandoffTarget, "[AuthHandoff] handoff ended \u2014 refresh ownership normal");
}

}  // namespace corvane::daemon
