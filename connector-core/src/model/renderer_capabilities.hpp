#pragma once
// A renderer's advertised formats: its Sink protocolInfo list, parsed.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane::renderer_capabilities {

// One parsed protocolInfo entry.
struct RendererCapability {
  std::string raw;
  std::string protocol;
  std::string network;
  std::string mime;
  std::optional<std::string> dlna_pn;
  std::optional<std::string> dlna_flags;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint16_t> channels;
  std::optional<std::uint16_t> bits_per_sample;

  bool operator==(const RendererCapability&) const = default;
};

struct RendererCapabilities {
  std::vector<RendererCapability> entries;
  // Sorted by bytes, exact duplicates removed, case kept.
  std::vector<std::string> mime_types;
  std::vector<std::string> dlna_profiles;
  bool advertises_native_dsd = false;

  bool operator==(const RendererCapabilities&) const = default;
};

// Objects with every key in field order; an absent optional is written as null.
nlohmann::ordered_json to_json(const RendererCapability& capability);
nlohmann::ordered_json to_json(const RendererCapabilities& capabilities);

}  // namespace corvane::renderer_capabilities
