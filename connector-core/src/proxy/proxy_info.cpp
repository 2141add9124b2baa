#include "proxy/listener.hpp"
#include "proxy/stream_host.hpp"

namespace corvane::proxy {

Result<ProxyInfo> proxy_info(app_state_lock::AppStateLock& state) {
  const std::uint16_t port = advertised_stream_proxy_port(state);
  if (port == 0) return fail("Proxy not started");
  auto host = local_ip_for_target(*runtime_of(state).lan_address, *runtime_of(state).bound_port, "");
  if (!host) return std::move(host).error();
  return ProxyInfo{std::move(*host), port};
}

}  // namespace corvane::proxy
