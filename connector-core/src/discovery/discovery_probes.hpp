#pragma once
// Where to look for a device description when only the device's address is known.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::discovery_probes {

struct DescriptorProbe {
  std::uint16_t port;
  std::string_view path;

  bool operator==(const DescriptorProbe&) const = default;
};

// The given ports first (each with "/description.xml" and "/xml/device_description.xml",
// 0 skipped), then the ports and paths the known renderer families use; no pair twice.
std::vector<DescriptorProbe> descriptor_probes(const std::vector<std::uint16_t>& ports);

// "http://{address}:{port}{path}" for each candidate, in order.
std::vector<std::string> descriptor_probe_urls(std::string_view address, const std::vector<std::uint16_t>& ports);

}  // namespace corvane::discovery_probes
