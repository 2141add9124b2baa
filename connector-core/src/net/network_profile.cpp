#include "net/network_profile.hpp"

#include <nlohmann/json.hpp>

namespace corvane::windows_network_profile {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

nlohmann::json primary_lan_network_fields(std::string_view primary_lan,
                                          const network_interfaces::InterfaceLister& lister) {
  nlohmann::json fields = nlohmann::json::object();
  fields["network_category"] = "Unknown";
  fields["network_category_switch_available"] = false;
  fields["network_interface"] = nullptr;
  if (const auto address = network_interfaces::Ipv4Address::parse(trim(primary_lan))) {
    if (auto name = network_interfaces::interface_name_for_ipv4(*address, lister)) {
      fields["network_interface"] = std::move(*name);
    }
  }
  return fields;
}

nlohmann::json primary_lan_network_fields(std::string_view primary_lan) {
  return primary_lan_network_fields(primary_lan, &network_interfaces::list_system_interfaces);
}

void merge_primary_lan_network_fields(nlohmann::json& target, std::string_view primary_lan,
                                      const network_interfaces::InterfaceLister& lister) {
  if (!target.is_object()) target = nlohmann::json::object();
  const auto fields = primary_lan_network_fields(primary_lan, lister);
  for (const auto& [key, value] : fields.items()) target[key] = value;
}

void merge_primary_lan_network_fields(nlohmann::json& target, std::string_view primary_lan) {
  merge_primary_lan_network_fields(target, primary_lan, &network_interfaces::list_system_interfaces);
}

}  // namespace corvane::windows_network_profile
