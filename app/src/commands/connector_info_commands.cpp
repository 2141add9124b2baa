// What the page is talking to: where renderers reach the proxy, and this build's identity.
#include <nlohmann/json.hpp>

#include "commands/command_bodies.hpp"
#include "commands/environment.hpp"
#include "diagnostics/host_platform.hpp"
#include "proxy/listener.hpp"
#include "service_control/build_info.hpp"

namespace corvane::app::commands {
namespace {

nlohmann::ordered_json proxy_info_answer(const proxy::ProxyInfo& info) {
  nlohmann::ordered_json answer;
  answer["host_ip"] = info.host_ip;
  answer["port"] = info.port;
  return answer;
}

nlohmann::json connector_info() {
  // nlohmann::json keeps object keys sorted: the page relies on the alphabetical order.
  return {
      {"arch", host_platform::read_host_platform().arch},
      {"build_timestamp", std::to_string(build_info::build_unix_time())},
      {"capabilities",
       {{"local_library_setnext", true}, {"network_dsd_in_play_ladder", true}, {"network_dsd_ui_policy", true}}},
      {"environment", corvane::commands::resolve_environment()},
      {"platform", "linux"},
      {"version", CORVANE_VERSION},
  };
}

}  // namespace

void get_proxy_info(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) return invocation.answer.reject("Proxy not started");
  // The address choice waits for the proxy's self-probes.
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "get-proxy-info", [invocation = std::move(invocation)] {
    auto info = proxy::proxy_info(*invocation.context.state);
    if (!info) return invocation.answer.reject(info.error().message);
    invocation.answer.resolve_json_text(proxy_info_answer(*info).dump());
  });
}

void get_connector_info(CommandInvocation& invocation, const CommandArgs&) { invocation.answer.resolve(connector_info()); }

}  // namespace corvane::app::commands
