// The pure half of the SOOD scan: reading an answer into a record, naming, the sender policy
// and the cross-subnet targets.
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "renderers/raat/sood_subnet_scan.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "renderers/raat/sood_datagram.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kSoodRepliesTarget = "corvane_connector_core::upnp";

using Fields = std::map<std::string, std::string>;

std::string fields_text(const Fields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    out += fmt::format("{}\"{}\": \"{}\"", first ? "" : ", ", log_sanitizer::escape_control_bytes(name), log_sanitizer::escape_control_bytes(value));
    first = false;
  }
  return out + "}";
}

// The value of the first present key, even when empty.
std::string first_present(const Fields& fields, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (const auto found = fields.find(std::string(key)); found != fields.end()) return found->second;
  }
  return {};
}

std::uint32_t to_host_order(const network_interfaces::Ipv4Address& address) {
  return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
         (std::uint32_t{address.octets[2]} << 8) | std::uint32_t{address.octets[3]};
}

bool in_network(const network_interfaces::Ipv4Address& address, const network_interfaces::LanNetwork& network) {
  if (network.prefix_length == 0 || network.prefix_length > 32) return false;
  const std::uint32_t mask = network.prefix_length == 32 ? 0xffffffffu : ~(0xffffffffu >> network.prefix_length);
  return (to_host_order(address) & mask) == (to_host_order(network.address) & mask);
}

}  // namespace

bool SoodSenderPolicy::accepts(std::string_view sender) const {
  const auto address = network_interfaces::Ipv4Address::parse(sender);
  if (!address) return false;
  const std::string text(sender);
  if (own_addresses.contains(text)) return false;
  if (queried_addresses.contains(text)) return true;
  for (const auto& network : lan_networks) {
    if (in_network(*address, network)) return true;
  }
  return false;
}

SoodSenderPolicy system_sood_sender_policy() {
  SoodSenderPolicy policy;
  policy.lan_networks = network_interfaces::enumerate_lan_ipv4_networks();
  for (const auto& network : policy.lan_networks) policy.own_addresses.insert(network.address.to_string());
  if (const auto primary = network_interfaces::local_ipv4_via_default_route()) {
    policy.own_addresses.insert(primary->to_string());
  }
  return policy;
}

std::optional<SoodDeviceInfo> sood_record_from_reply(std::span<const std::uint8_t> datagram, std::string_view sender,
                                                     std::string_view label, SoodReplyLog log) {
  if (!raat::is_sood_answer(datagram)) return std::nullopt;
  SoodDeviceInfo device;
  device.ip = std::string(sender);
  device.sood_fields = raat::parse_sood_fields(datagram);
  const auto& fields = device.sood_fields;
  if (!fields.empty() && log != SoodReplyLog::Announce) {
    if (log == SoodReplyLog::Pinned) {
      CORVANE_LOG_INFO(kSoodRepliesTarget, "SOOD pinned probe: {} responded with fields: {}", device.ip, fields_text(fields));
    } else {
      CORVANE_LOG_DEBUG(kSoodRepliesTarget, "SOOD scan ({}): {} responded with fields: {}", label, device.ip, fields_text(fields));
    }
  }
  std::optional<std::uint16_t> port;
  if (const auto found = fields.find("tcp_port"); found != fields.end()) port = raat::parse_port_text(found->second);
  if (!port) port = raat::parse_sood_response(datagram);
  device.raat_port = port.value_or(0);

  for (const auto key : {"name", "display_name", "friendly_name", "hostname", "device_name", "auto_name",
                         "model_name", "model"}) {
    const auto found = fields.find(key);
    if (found == fields.end() || found->second.empty()) continue;
    device.name = found->second;
    if (log == SoodReplyLog::Scan) {
      CORVANE_LOG_DEBUG(kSoodRepliesTarget, "SOOD scan: name from field '{}' = '{}' for {}", key, log_sanitizer::escape_control_bytes(device.name), device.ip);
    }
    break;
  }
  // Only "unique_id" names the device. "_tid" is the transaction id of the query it answers,
  // the same in every answer to one query and new with the next: taken as an id, every device
  // answering one scan would fold into a single "raat-<tid>" entry, whose id changes each run.
  // Without a unique id the renderer id is made from the address.
  device.unique_id = first_present(fields, {"unique_id"});
  device.model = first_present(fields, {"model", "model_name"});
  device.manufacturer = first_present(fields, {"manufacturer", "mfr", "vendor"});
  if (log == SoodReplyLog::Announce) return device;
  if (log == SoodReplyLog::Pinned) {
    CORVANE_LOG_INFO(kSoodRepliesTarget, "SOOD pinned probe: device at {} \u2014 name='{}' model='{}' mfr='{}' port={}", device.ip,
                     log_sanitizer::escape_control_bytes(device.name), log_sanitizer::escape_control_bytes(device.model), log_sanitizer::escape_control_bytes(device.manufacturer), device.raat_port);
  } else {
    CORVANE_LOG_DEBUG(kSoodRepliesTarget,
                      "SOOD scan: creating SoodDeviceInfo for {} \u2014 name='{}' model='{}' mfr='{}' uid='{}' "
                      "raat_port={}",
                      device.ip, log_sanitizer::escape_control_bytes(device.name), log_sanitizer::escape_control_bytes(device.model), log_sanitizer::escape_control_bytes(device.manufacturer),
                      log_sanitizer::escape_control_bytes(device.unique_id), device.raat_port);
  }
  return device;
}

std::string sood_renderer_id(const SoodDeviceInfo& device) {
  if (!device.unique_id.empty()) return "raat-" + device.unique_id;
  std::string dashed = device.ip;
  for (char& c : dashed) {
    if (c == '.') c = '-';
  }
  return "raat-" + dashed;
}

void extract_name_from_json(const nlohmann::json& reply, SoodDeviceInfo& device) {
  const nlohmann::json& inner = reply.is_object() && reply.contains("info") ? reply.at("info") : reply;
  std::vector<std::string> keys;
  if (inner.is_object()) {
    for (const auto& item : inner.items()) keys.push_back(log_sanitizer::escape_control_bytes(item.key()));
  }
  CORVANE_LOG_INFO(kSoodRepliesTarget, "extract_name_from_json for {}: inner keys={}, dev.name='{}', dev.model='{}', dev.mfr='{}'",
                   device.ip, inner.is_object() ? fmt::format("{}", keys) : std::string("(not an object)"),
                   log_sanitizer::escape_control_bytes(device.name), log_sanitizer::escape_control_bytes(device.model), log_sanitizer::escape_control_bytes(device.manufacturer));
  if (!inner.is_object()) return;
  for (const auto key : {"display_name", "name", "friendly_name", "hostname", "device_name", "auto_name",
                         "model_name", "model"}) {
    const auto found = inner.find(key);
    if (found == inner.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) continue;
    device.name = found->get<std::string>();
    CORVANE_LOG_DEBUG(kSoodRepliesTarget, "SOOD: name from get_info[{}] = '{}' for {}", key, log_sanitizer::escape_control_bytes(device.name), device.ip);
    break;
  }
  const auto fill = [&inner](std::string& member, std::string_view first, std::string_view second) {
    if (!member.empty()) return;
    auto found = inner.find(std::string(first));
    if (found == inner.end()) found = inner.find(std::string(second));
    if (found != inner.end() && found->is_string()) member = found->get<std::string>();
  };
  fill(device.model, "model", "model_name");
  fill(device.manufacturer, "manufacturer", "vendor");
  CORVANE_LOG_DEBUG(kSoodRepliesTarget, "extract_name_from_json result for {}: name='{}', model='{}', mfr='{}'", device.ip,
                    log_sanitizer::escape_control_bytes(device.name), log_sanitizer::escape_control_bytes(device.model), log_sanitizer::escape_control_bytes(device.manufacturer));
}

std::string subnet_label(const network_interfaces::SubnetBase& subnet) {
  return fmt::format("{}.{}.{}.x", subnet[0], subnet[1], subnet[2]);
}

std::vector<std::string> cross_subnet_targets(const std::vector<std::string>& pinned,
                                              const std::vector<std::string>& mdns_addresses,
                                              const network_interfaces::SubnetBase& primary) {
  std::vector<std::string> targets;
  std::set<std::string> seen;
  const auto consider = [&](const std::string& text) {
    const auto address = network_interfaces::Ipv4Address::parse(text);
    if (!address) return;
    if (address->octets[0] == primary[0] && address->octets[1] == primary[1] && address->octets[2] == primary[2]) {
      return;
    }
    const std::string canonical = address->to_string();
    if (seen.insert(canonical).second) targets.push_back(canonical);
  };
  for (const auto& text : pinned) consider(text);
  for (const auto& text : mdns_addresses) consider(text);
  return targets;
}

}  // namespace corvane::upnp
