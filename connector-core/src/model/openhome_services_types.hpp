#pragma once
// The OpenHome services of a renderer record, apart from their detection so that the record
// does not depend on it.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace corvane::oh_detect {

// One OpenHome service, every text exactly as written in the description.
struct OpenHomeServiceEndpoint {
  std::string service_type;
  std::string control_url;
  std::string event_sub_url;

  bool operator==(const OpenHomeServiceEndpoint&) const = default;
};

// Six slots, each the first usable service of its kind; all absent means no usable
// OpenHome service.
struct OpenHomeServicesDetected {
  std::optional<OpenHomeServiceEndpoint> playlist;
  std::optional<OpenHomeServiceEndpoint> product;
  std::optional<OpenHomeServiceEndpoint> volume;
  std::optional<OpenHomeServiceEndpoint> info;
  std::optional<OpenHomeServiceEndpoint> time;
  std::optional<OpenHomeServiceEndpoint> transport;

  bool operator==(const OpenHomeServicesDetected&) const = default;
};

// {"service_type", "control_url", "event_sub_url"}, always all three.
nlohmann::ordered_json to_json(const OpenHomeServiceEndpoint& endpoint);
// The present slots only, in slot order; no slot present gives {}.
nlohmann::ordered_json to_json(const OpenHomeServicesDetected& services);

}  // namespace corvane::oh_detect
