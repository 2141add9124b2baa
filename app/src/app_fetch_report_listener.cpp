#include "app_fetch_report_listener.hpp"

#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "shell_event_emitter.hpp"

namespace corvane::app {

AppFetchReportListener::AppFetchReportListener(const platform::shell::AppHandle& app)
    : web_view_(std::make_shared<WeakShellEventSink>(app)) {}

bool AppFetchReportListener::is_deep_buffer(const proxy::NetworkFetchReportContext& context) {
  return renderer_capabilities::renderer_playback_hints::renderer_skips_transport_info_poll(context.profile,
                                                                                         context.transport_type) ||
         context.profile.has(device_profile::DeviceFlag::is_quentra);
}

Result<std::string> AppFetchReportListener::transport_state(const std::string& control_url) {
  return soap::get_transport_state(control_url);
}

void AppFetchReportListener::emit_proxy_fetch_failed_event(const std::string& payload_json) {
  web_view_->emit("proxy_fetch_failed", payload_json);
}

}  // namespace corvane::app
