#pragma once
// Identity facts of Roon Ready endpoints from their SOOD answers, and the hosts that refused a
// script with an invalid code signature (their renderers are treated as fixed-volume). Both
// records live in memory for the run, each behind its own mutex.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/renderer.hpp"

namespace corvane::raat_code_signing {

using SoodProperties = std::map<std::string, std::string>;

struct RaatEndpointInfo {
  std::optional<std::string> raat_version;
  std::optional<std::string> protocol_version;
  std::optional<std::string> code_signing_keys;
  bool invalid_code_signature = false;

  bool operator==(const RaatEndpointInfo&) const = default;
};

// The trimmed value, or nothing when missing or blank.
std::optional<std::string> opt_field(const SoodProperties& properties, std::string_view name);
RaatEndpointInfo extract_sood_identity(const SoodProperties& properties);
void apply_sood_identity(renderer::Renderer& renderer, const SoodProperties& properties);
void apply_pending_to_renderer(renderer::Renderer& renderer);
void apply_pending_invalid_signatures(std::unordered_map<std::string, renderer::Renderer>& renderers);
void record_invalid_code_signature(renderer::Renderer& renderer);
void note_invalid_code_signature_host(std::string_view host);
bool load_script_rejected_invalid_code_signature(std::string_view reply);
std::optional<RaatEndpointInfo> identity_for(std::string_view renderer_id);

// Empties both records; for tests.
void reset_for_tests();

}  // namespace corvane::raat_code_signing
