#include "local_transport_bridge.hpp"

#include <utility>

#include <fmt/format.h>

#include "remote/local_transport_http.hpp"

namespace corvane::app::local_transport {
namespace {

constexpr std::uint8_t kBridgeTier = 3;

}  // namespace

TransportBridge::TransportBridge(std::shared_ptr<const local_transport_http::TransportTable> table)
    : table_(std::move(table)) {}

Result<nlohmann::json> TransportBridge::dispatch(std::string_view command, const nlohmann::json& args) const {
  return table_->dispatch(command, args);
}

void TransportBridge::note_path_used(std::string_view command) const {
  local_transport_http::emit_transport_path_used(kBridgeTier, command);
}

void TransportBridge::note_command_failed(std::string_view command, std::string_view error) const {
  local_transport_http::emit_transport_command_failed(failure_cap_, kBridgeTier, command, error);
}

Result<nlohmann::json> dispatch_on_bridge(const std::shared_ptr<const TransportBridge>& bridge,
                                          std::string_view command, const nlohmann::json& args) {
  if (!bridge) return fail(fmt::format(fmt::runtime(kDispatchUnavailable), command));
  return bridge->dispatch(command, args);
}

}  // namespace corvane::app::local_transport
