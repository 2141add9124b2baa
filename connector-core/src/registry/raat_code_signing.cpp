#include "registry/raat_code_signing.hpp"

#include <algorithm>
#include <vector>

#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"

namespace corvane::raat_code_signing {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::raat_code_signing";

PoisonMutex<std::unordered_map<std::string, RaatEndpointInfo>>& by_renderer_id() {
  static PoisonMutex<std::unordered_map<std::string, RaatEndpointInfo>> table;
  return table;
}

PoisonMutex<std::vector<std::string>>& invalid_sig_hosts() {
  static PoisonMutex<std::vector<std::string>> hosts;
  return hosts;
}

std::string_view or_dash(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("-");
}

bool host_is_marked(std::string_view host) {
  auto hosts = invalid_sig_hosts().lock();
  if (hosts.was_poisoned()) return false;
  return std::find(hosts->begin(), hosts->end(), host) != hosts->end();
}

}  // namespace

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

void note_invalid_code_signature_host(std::string_view host) {
  auto hosts = invalid_sig_hosts().lock();
  if (hosts.was_poisoned()) return;
  if (std::find(hosts->begin(), hosts->end(), host) == hosts->end()) hosts->emplace_back(host);
}

void record_invalid_code_signature(renderer::Renderer& renderer) {
  note_invalid_code_signature_host(renderer.ip);
  renderer.fixed_volume = true;
  RaatEndpointInfo entry;
  {
    auto table = by_renderer_id().lock();
    if (table.was_poisoned()) return;
    if (const auto found = table->find(renderer.id); found != table->end()) {
      if (found->second.invalid_code_signature) return;
      entry = found->second;
    }
  }
  entry.invalid_code_signature = true;
  CORVANE_LOG_WARN(kTarget, "[RAAT] InvalidCodeSignature recorded id={} ip={} raat_version={} protocol_version={}",
                   renderer.id, renderer.ip, or_dash(entry.raat_version), or_dash(entry.protocol_version));
  auto table = by_renderer_id().lock();
  if (table.was_poisoned()) return;
  (*table)[renderer.id] = std::move(entry);
}

void apply_pending_to_renderer(renderer::Renderer& renderer) {
  if (host_is_marked(renderer.ip)) record_invalid_code_signature(renderer);
}

void apply_sood_identity(renderer::Renderer& renderer, const SoodProperties& properties) {
  RaatEndpointInfo identity = extract_sood_identity(properties);
  if (!identity.raat_version && !identity.protocol_version && !identity.code_signing_keys) {
    apply_pending_to_renderer(renderer);
    return;
  }
  if (host_is_marked(renderer.ip)) {
    identity.invalid_code_signature = true;
    renderer.fixed_volume = true;
  }
  CORVANE_LOG_INFO(kTarget, "[RAAT] sood_identity ip={} id={} raat_version={} protocol_version={} code_signing_keys={}",
                   renderer.ip, renderer.id, or_dash(identity.raat_version), or_dash(identity.protocol_version),
                   or_dash(identity.code_signing_keys));
  auto table = by_renderer_id().lock();
  if (table.was_poisoned()) return;
  (*table)[renderer.id] = std::move(identity);
}

void apply_pending_invalid_signatures(std::unordered_map<std::string, renderer::Renderer>& renderers) {
  std::vector<std::string> hosts;
  {
    auto guard = invalid_sig_hosts().lock();
    if (guard.was_poisoned()) return;
    hosts = *guard;
  }
  if (hosts.empty()) return;
  for (auto& [id, record] : renderers) {
    if (std::find(hosts.begin(), hosts.end(), record.ip) != hosts.end()) record_invalid_code_signature(record);
  }
}

bool load_script_rejected_invalid_code_signature(std::string_view reply) {
  std::string squeezed = icu::collapse_white_space(reply);
  std::erase(squeezed, ' ');
  squeezed = ascii::lower(squeezed);
  return squeezed.find("invalidcodesignature") != std::string::npos ||
         squeezed.find("invalid_code_signature") != std::string::npos;
}

std::optional<RaatEndpointInfo> identity_for(std::string_view renderer_id) {
  auto table = by_renderer_id().lock();
  if (table.was_poisoned()) return std::nullopt;
  const auto found = table->find(std::string(renderer_id));
  if (found == table->end()) return std::nullopt;
  return found->second;
}

void reset_for_tests() {
  by_renderer_id().lock()->clear();
  invalid_sig_hosts().lock()->clear();
}

}  // namespace corvane::raat_code_signing
