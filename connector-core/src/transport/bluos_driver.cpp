// BluOS players: their HTTP API on port kBluosPort, reached through the transport listener.

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"
#include "transport/renderer_driver.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_listener.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kBluosDriverTarget = "corvane_connector_core::commands";

class BluosDriver final : public RendererDriver {
 public:
  std::string_view name() const override { return "BluOS"; }

  Status stop(const DriverCall& call) const override {
    return call.state->transport_listener().bluos_stop(call.renderer.ip);
  }

  Status pause(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "pause: Bluesound '{}' \u2192 {}", call.renderer.name, call.renderer.ip);
    const std::string url = fmt::format("http://{}:{}/Pause", call.renderer.ip, kBluosPort);
    CORVANE_LOG_DEBUG(kBluosDriverTarget, "[Bluesound] Pause: {}", url);
    return call.state->transport_listener().bluos_http_get(url);
  }

  Status resume(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "play: Bluesound resume \u2192 {}", call.renderer.ip);
    const std::string url = fmt::format("http://{}:{}/Play", call.renderer.ip, kBluosPort);
    CORVANE_LOG_DEBUG(kBluosDriverTarget, "[Bluesound] Resume (Play no url): {}", url);
    return call.state->transport_listener().bluos_http_get(url);
  }

  Status seek(const DriverCall& call, std::uint32_t seconds) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "[seek] Bluesound path \u2192 {} seek={}s", call.renderer.ip, seconds);
    return call.state->transport_listener().bluos_seek(call.renderer.ip, seconds);
  }
};

const BluosDriver kBluosDriver;

}  // namespace

const RendererDriver& bluos_driver() { return kBluosDriver; }

}  // namespace corvane::commands
