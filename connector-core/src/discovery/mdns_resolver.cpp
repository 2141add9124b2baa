#include "discovery/mdns_resolver.hpp"

#include <algorithm>

namespace corvane::mdns_browser {
namespace {

bool is_type(const MdnsRecord& record, RecordType type) { return record.type == static_cast<std::uint16_t>(type); }

}  // namespace

MdnsResolver::MdnsResolver(std::string service_type) : service_type_(std::move(service_type)) {}

std::vector<BrowseEvent> MdnsResolver::accept(const MdnsMessage& message) {
  std::vector<BrowseEvent> events;
  if (!message.is_response) return events;
  for (const auto& record : message.records) {
    if (is_type(record, RecordType::Ptr) && record.name == service_type_) {
      if (record.ttl == 0) {
        if (instances_.erase(record.target) > 0) {
          events.push_back({BrowseEvent::Kind::Removed, record.target, {}, {}});
        }
      } else if (!instances_.contains(record.target) && instances_.size() < kMaxInstances &&
                 record.target.ends_with("." + service_type_)) {
        instances_.emplace(record.target, Instance{});
      }
    }
  }
  for (const auto& record : message.records) {
    if (is_type(record, RecordType::Srv)) {
      if (const auto found = instances_.find(record.name); found != instances_.end()) found->second.host = record.target;
    } else if ((is_type(record, RecordType::A) || is_type(record, RecordType::Aaaa)) && record.ttl != 0) {
      auto found = host_addresses_.find(record.name);
      if (found == host_addresses_.end()) {
        if (host_addresses_.size() >= kMaxHosts) continue;
        found = host_addresses_.emplace(record.name, std::vector<std::string>{}).first;
      }
      auto& addresses = found->second;
      if (std::find(addresses.begin(), addresses.end(), record.address) == addresses.end() &&
          addresses.size() < kMaxAddressesPerHost) {
        addresses.push_back(record.address);
      }
    }
  }
  for (auto& [name, instance] : instances_) {
    if (instance.host.empty()) continue;
    const auto found = host_addresses_.find(instance.host);
    if (found == host_addresses_.end()) continue;
    BrowseEvent event{BrowseEvent::Kind::Resolved, name, instance.host, {}};
    for (const auto& address : found->second) {
      if (instance.announced.insert(address).second) event.addresses.push_back(address);
    }
    if (!event.addresses.empty()) events.push_back(std::move(event));
  }
  // Hosts no instance names any more are forgotten, so the table follows the instances.
  std::erase_if(host_addresses_, [this](const auto& entry) {
    return std::none_of(instances_.begin(), instances_.end(),
                        [&entry](const auto& instance) { return instance.second.host == entry.first; });
  });
  return events;
}

std::vector<std::string> MdnsResolver::hosts_without_address() const {
  std::vector<std::string> hosts;
  for (const auto& [name, instance] : instances_) {
    if (!instance.host.empty() && !host_addresses_.contains(instance.host)) hosts.push_back(instance.host);
  }
  return hosts;
}

std::vector<std::string> MdnsResolver::instances_without_srv() const {
  std::vector<std::string> names;
  for (const auto& [name, instance] : instances_) {
    if (instance.host.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace corvane::mdns_browser
