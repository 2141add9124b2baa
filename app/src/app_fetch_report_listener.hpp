#pragma once
// The app's answer to the proxy's fetch reports: which renderers fetch late, their transport
// state, and the web view that hears of a renderer that never fetched its stream.

#include <memory>
#include <string>

#include "ipc/events.hpp"
#include "platform/shell.hpp"
#include "proxy/network_session_watch.hpp"

namespace corvane::app {

class AppFetchReportListener final : public proxy::FetchReportListener {
 public:
  // The event goes to the web views of `app` while it lives; this does not keep it alive.
  explicit AppFetchReportListener(const platform::shell::AppHandle& app);

  bool is_deep_buffer(const proxy::NetworkFetchReportContext& context) override;
  Result<std::string> transport_state(const std::string& control_url) override;
  void emit_proxy_fetch_failed_event(const std::string& payload_json) override;

 private:
  const std::shared_ptr<events::EventSink> web_view_;
};

}  // namespace corvane::app
