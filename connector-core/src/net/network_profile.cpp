#include "net/network_profile.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"

namespace corvane::network_profile {

nlohmann::json primary_lan_network_fields(std::string_view primary_lan,
                                          const network_interfaces::InterfaceLister& lister) {
  nlohmann::json fields = nlohmann::json::object();
  fields["network_category"] = "Unknown";
  fields["network_category_switch_available"] = false;
  fields["network_interface"] = nullptr;
  if (const auto address = network_interfaces::Ipv4Address::parse(ascii::trim(primary_lan))) {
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

}  // namespace corvane::network_profile
