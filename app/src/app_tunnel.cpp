#include "app_tunnel.hpp"

#include "logging/logging.hpp"
#include "remote/tunnel_url.hpp"

namespace corvane::app {
namespace {

constexpr std::string_view kAppTunnelTarget = "corvane_connector::commands";

}  // namespace

AppTunnel::AppTunnel()
    : supervisor_({.quick_tunnel_domain = tunnel::quick_tunnel_domain(),
                   .waits = nullptr,
                   .announce = [this](const std::string& url) { registrations_.announce(url); }}) {}

bool start_app_tunnel(TunnelChildSlot& slot, std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell,
                      tunnel::TunnelUrlCallback callback) {
  auto held = slot.lock();
  if (held.was_poisoned()) return false;
  auto tunnel = std::dynamic_pointer_cast<AppTunnel>(*held);
  if (!tunnel) {
    tunnel = std::make_shared<AppTunnel>();
    *held = tunnel;
  }
  return tunnel->supervisor().spawn_tunnel(port, std::move(url_cell), std::move(callback));
}

std::shared_ptr<proxy::TunnelUrlHolder> app_tunnel_url_cell(app_state_lock::AppStateLock& state) {
  auto locked = state.lock();
  if (!locked) return nullptr;
  if (!(*locked)->tunnel_url) (*locked)->tunnel_url = std::make_shared<proxy::TunnelUrlHolder>();
  return (*locked)->tunnel_url;
}

Status enable_in_app_tunnel(app_state_lock::AppStateLock& state, TunnelChildSlot& slot) {
  std::uint16_t port = 0;
  {
    auto locked = state.lock();
    if (!locked) return fail(kTunnelPoisonedText);
    port = (*locked)->proxy_port;
  }
  const auto url_cell = app_tunnel_url_cell(state);
  if (!url_cell) return fail(kTunnelPoisonedText);
  bool url_known = false;
  {
    auto url = url_cell->lock();
    if (url.was_poisoned()) return fail(kTunnelPoisonedText);
    url_known = url->has_value();
  }
  if (port == 0 || url_known) return {};
  CORVANE_LOG_INFO(kAppTunnelTarget, "[auto_enable_remote_access] spawning tunnel on port {}", port);
  (void)start_app_tunnel(slot, port, url_cell, {});
  return {};
}

Status disable_in_app_tunnel(app_state_lock::AppStateLock& state, TunnelChildSlot& slot) {
  const auto url_cell = app_tunnel_url_cell(state);
  if (!url_cell) return fail(kTunnelPoisonedText);
  {
    auto url = url_cell->lock();
    if (!url.was_poisoned()) url->reset();
  }
  stop_tunnel_in_slot(slot);
  return {};
}

Result<std::optional<std::string>> in_app_tunnel_url(app_state_lock::AppStateLock& state) {
  const auto url_cell = app_tunnel_url_cell(state);
  if (!url_cell) return fail(kTunnelPoisonedText);
  auto url = url_cell->lock();
  if (url.was_poisoned()) return fail(kTunnelPoisonedText);
  return *url;
}

}  // namespace corvane::app
