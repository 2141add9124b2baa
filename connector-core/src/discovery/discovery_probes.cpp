#include "discovery/discovery_probes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::discovery_probes {
namespace {

constexpr DescriptorProbe kKnownLocations[] = {
    {38400, "/description.xml"}, {1307, "/description.xml"},  {52100, "/description.xml"},
    {49152, "/description.xml"}, {8200, "/description.xml"},  {8200, "/rootDesc.xml"},
    {8080, "/description.xml"},  {1400, "/description.xml"},  {1400, "/xml/device_description.xml"},
    {60006, "/description.xml"}, {5000, "/description.xml"},  {2869, "/description.xml"},
    {49152, "/rootDesc.xml"},
};

void add_once(std::vector<DescriptorProbe>& probes, DescriptorProbe probe) {
  if (std::find(probes.begin(), probes.end(), probe) == probes.end()) probes.push_back(probe);
}

}  // namespace

std::vector<DescriptorProbe> descriptor_probes(const std::vector<std::uint16_t>& ports) {
  std::vector<DescriptorProbe> probes;
  for (const auto port : ports) {
    if (port == 0) continue;
    add_once(probes, {port, "/description.xml"});
    add_once(probes, {port, "/xml/device_description.xml"});
  }
  for (const auto& probe : kKnownLocations) add_once(probes, probe);
  return probes;
}

std::vector<std::string> descriptor_probe_urls(std::string_view address, const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> urls;
  for (const auto& probe : descriptor_probes(ports)) {
    urls.push_back(fmt::format("http://{}:{}{}", address, probe.port, probe.path));
  }
  return urls;
}

}  // namespace corvane::discovery_probes
