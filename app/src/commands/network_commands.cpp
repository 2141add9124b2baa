#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/ascii.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/network_interfaces.hpp"
#include "state/device_files.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kTarget = "corvane_connector::commands";

// The pinned file feeds unicast probes, URLs and connects on every discovery cycle: only a
// plain IPv4 address (blanks around it allowed) is kept, in its canonical form.
Result<std::vector<std::string>> pinned_addresses_from(const nlohmann::json& value) {
  if (!value.is_array()) return fail("ips must be a list of IPv4 addresses");
  std::vector<std::string> addresses;
  for (const auto& entry : value) {
    if (!entry.is_string()) return fail("ips must be a list of IPv4 addresses");
    const auto& text = entry.get_ref<const std::string&>();
    const auto address = network_interfaces::Ipv4Address::parse(ascii::trim(text));
    if (!address) {
      return fail(fmt::format("not an IPv4 address: \"{}\"", log_sanitizer::escape_control_bytes(text)));
    }
    addresses.push_back(address->to_string());
  }
  return addresses;
}

}  // namespace

void set_pinned_ips(CommandInvocation& invocation) {
  nlohmann::json ips;
  ArgReader args(invocation);
  args.required("ips", ips);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto addresses = pinned_addresses_from(ips);
  if (!addresses) return invocation.answer.reject(addresses.error().message);
  run_on_own_thread("set-pinned-ips", [invocation = std::move(invocation), addresses = std::move(*addresses)] {
    std::vector<std::string> quoted;
    for (const auto& address : addresses) quoted.push_back(fmt::format("\"{}\"", address));
    CORVANE_LOG_INFO(kTarget, "set_pinned_ips: {} IPs: [{}]", addresses.size(), fmt::join(quoted, ", "));
    const auto saved = state::save_pinned_ips(addresses);
    if (!saved) return invocation.answer.reject(saved.error().message);
    invocation.answer.resolve(nullptr);
  });
}

void get_pinned_ips(CommandInvocation& invocation) {
  run_on_own_thread("get-pinned-ips", [invocation = std::move(invocation)] {
    invocation.answer.resolve(state::load_pinned_ips());
  });
}

}  // namespace corvane::app::commands
