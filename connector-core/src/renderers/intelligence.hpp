#pragma once
// Cloud device-match guidance: which transport the backend's catalogue says a renderer speaks,
// asked once per device address and copied into the renderer record.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "state/device_guidance.hpp"
#include "model/renderer.hpp"

namespace corvane::intelligence {

struct QueryOptions {
  // The backend API origin; the deployment setting when empty.
  std::string origin;
  std::chrono::milliseconds limit{3000};
  // How long a device whose query failed on the way (network, time-out, a body that is not
  // JSON) waits before it is asked again.
  std::chrono::milliseconds retry_after{std::chrono::minutes(1)};
};

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

// The guidance a match document carries; nothing for "unknown", a missing "match", or
// "certified" without "device".
std::optional<IntelligenceGuidance> guidance_from_document(const nlohmann::json& document);

// The cached answer for the renderer's ip, else GET /api/devices/match. Never fails: a failure
// is no guidance. Definite answers (any JSON document) are kept in `cache`; a failed request is
// not, and the ip is asked again once `retry_after` has passed. Without a cache nothing is kept.
std::optional<IntelligenceGuidance> query_intelligence(const renderer::Renderer& renderer,
                                                       const IntelligenceCache& cache, const QueryOptions& options = {});

// Copies the match and transport into the record; Stop-for-Pause is only ever switched on.
void apply_guidance_to_renderer(renderer::Renderer& renderer, const IntelligenceGuidance& guidance);

}  // namespace corvane::intelligence
