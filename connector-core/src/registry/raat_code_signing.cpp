#include "registry/raat_code_signing.hpp"

#include <algorithm>
#include <vector>

#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::raat_code_signing {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::raat_code_signing";

// The state part that holds the records.
struct CodeSigningPart {
  SharedCodeSigningRecords records = std::make_shared<CodeSigningRecords>();
};

std::string_view or_dash(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("-");
}

bool host_is_marked(CodeSigningRecords& records, std::string_view host) {
  auto hosts = records.invalid_sig_hosts.lock();
  if (hosts.was_poisoned()) return false;
  return std::find(hosts->begin(), hosts->end(), host) != hosts->end();
}

}  // namespace

const SharedCodeSigningRecords& records_of(const app_state_lock::AppStateLock& state) {
  return state.part<CodeSigningPart>().records;
}

std::optional<std::string> opt_field(const SoodProperties& properties, std::string_view name) {
  const auto found = properties.find(std::string(name));
  if (found == properties.end()) return std::nullopt;
  const std::string_view trimmed = icu::trim_white_space(found->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

RaatEndpointInfo extract_sood_identity(const SoodProperties& properties) {
  return RaatEndpointInfo{
      .raat_version = opt_field(properties, "raat_version"),
      .protocol_version = opt_field(properties, "protocol_version"),
      .code_signing_keys = opt_field(properties, "code_signing_keys"),
  };
}

void note_invalid_code_signature_host(CodeSigningRecords& records, std::string_view host) {
  auto hosts = records.invalid_sig_hosts.lock();
  if (hosts.was_poisoned()) return;
  if (std::find(hosts->begin(), hosts->end(), host) == hosts->end()) hosts->emplace_back(host);
}

void record_invalid_code_signature(CodeSigningRecords& records, renderer::Renderer& renderer) {
  note_invalid_code_signature_host(records, renderer.ip);
  renderer.fixed_volume = true;
  RaatEndpointInfo entry;
  {
    auto table = records.by_renderer_id.lock();
    if (table.was_poisoned()) return;
    if (const auto found = table->find(renderer.id); found != table->end()) {
      if (found->second.invalid_code_signature) return;
      entry = found->second;
    }
  }
  entry.invalid_code_signature = true;
  CORVANE_LOG_WARN(kTarget, "[RAAT] InvalidCodeSignature recorded id={} ip={} raat_version={} protocol_version={}",
                   renderer.id, renderer.ip, or_dash(entry.raat_version), or_dash(entry.protocol_version));
  auto table = records.by_renderer_id.lock();
  if (table.was_poisoned()) return;
  (*table)[renderer.id] = std::move(entry);
}

void apply_pending_to_renderer(CodeSigningRecords& records, renderer::Renderer& renderer) {
  if (host_is_marked(records, renderer.ip)) record_invalid_code_signature(records, renderer);
}

void apply_sood_identity(CodeSigningRecords& records, renderer::Renderer& renderer, const SoodProperties& properties) {
  RaatEndpointInfo identity = extract_sood_identity(properties);
  if (!identity.raat_version && !identity.protocol_version && !identity.code_signing_keys) {
    apply_pending_to_renderer(records, renderer);
    return;
  }
  if (host_is_marked(records, renderer.ip)) {
    identity.invalid_code_signature = true;
    renderer.fixed_volume = true;
  }
  CORVANE_LOG_INFO(kTarget, "[RAAT] sood_identity ip={} id={} raat_version={} protocol_version={} code_signing_keys={}",
                   renderer.ip, renderer.id, or_dash(identity.raat_version), or_dash(identity.protocol_version),
                   or_dash(identity.code_signing_keys));
  auto table = records.by_renderer_id.lock();
  if (table.was_poisoned()) return;
  (*table)[renderer.id] = std::move(identity);
}

void apply_pending_invalid_signatures(CodeSigningRecords& records,
                                      std::unordered_map<std::string, renderer::Renderer>& renderers) {
  std::vector<std::string> hosts;
  {
    auto guard = records.invalid_sig_hosts.lock();
    if (guard.was_poisoned()) return;
    hosts = *guard;
  }
  if (hosts.empty()) return;
  for (auto& [id, record] : renderers) {
    if (std::find(hosts.begin(), hosts.end(), record.ip) != hosts.end()) record_invalid_code_signature(records, record);
  }
}

bool load_script_rejected_invalid_code_signature(std::string_view reply) {
  std::string squeezed = icu::collapse_white_space(reply);
  std::erase(squeezed, ' ');
  squeezed = ascii::lower(squeezed);
  return squeezed.find("invalidcodesignature") != std::string::npos ||
         squeezed.find("invalid_code_signature") != std::string::npos;
}

std::optional<RaatEndpointInfo> identity_for(CodeSigningRecords& records, std::string_view renderer_id) {
  auto table = records.by_renderer_id.lock();
  if (table.was_poisoned()) return std::nullopt;
  const auto found = table->find(std::string(renderer_id));
  if (found == table->end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane::raat_code_signing
