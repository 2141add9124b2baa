#pragma once
// Identity facts of Roon Ready endpoints from their SOOD answers, and the hosts that refused a
// script with an invalid code signature (their renderers are treated as fixed-volume). Both
// records live in memory for the life of a state, each behind its own mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/poison_mutex.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::raat_code_signing {

using SoodProperties = std::map<std::string, std::string>;

struct RaatEndpointInfo {
  std::optional<std::string> raat_version;
  std::optional<std::string> protocol_version;
  std::optional<std::string> code_signing_keys;
  bool invalid_code_signature = false;

  bool operator==(const RaatEndpointInfo&) const = default;
};

// A failing volume probe of one "host:port": failures in a row, and when the next may go.
struct VolumeProbeBackoff {
  std::uint32_t failures = 0;
  std::chrono::steady_clock::time_point next_attempt{};
};

// The request ids of a program's RAAT request frames: 1 first, then the next for every frame,
// wrapping at 2^32. Frames built at once on any threads get distinct ids.
class RaatRequestIds {
 public:
  std::uint32_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> next_{1};
};

// What a state remembers about its RAAT endpoints: the SOOD identity per renderer id, the hosts
// seen refusing a script for its signature, and the volume probe's backoff per "host:port"; and
// the ids its requests to them carry. Each table guards itself.
struct CodeSigningRecords {
  PoisonMutex<std::unordered_map<std::string, RaatEndpointInfo>> by_renderer_id;
  PoisonMutex<std::vector<std::string>> invalid_sig_hosts;
  PoisonMutex<std::map<std::string, VolumeProbeBackoff>> volume_probes;
  RaatRequestIds request_ids;
};
using SharedCodeSigningRecords = std::shared_ptr<CodeSigningRecords>;

// The records `state` keeps; shared, so that probe services made from them may outlive the call
// that made them.
const SharedCodeSigningRecords& records_of(const app_state_lock::AppStateLock& state);

// The trimmed value, or nothing when missing or blank.
std::optional<std::string> opt_field(const SoodProperties& properties, std::string_view name);
RaatEndpointInfo extract_sood_identity(const SoodProperties& properties);
void apply_sood_identity(CodeSigningRecords& records, renderer::Renderer& renderer, const SoodProperties& properties);
void apply_pending_to_renderer(CodeSigningRecords& records, renderer::Renderer& renderer);
void apply_pending_invalid_signatures(CodeSigningRecords& records,
                                      std::unordered_map<std::string, renderer::Renderer>& renderers);
void record_invalid_code_signature(CodeSigningRecords& records, renderer::Renderer& renderer);
void note_invalid_code_signature_host(CodeSigningRecords& records, std::string_view host);
bool load_script_rejected_invalid_code_signature(std::string_view reply);
std::optional<RaatEndpointInfo> identity_for(CodeSigningRecords& records, std::string_view renderer_id);

}  // namespace corvane::raat_code_signing
