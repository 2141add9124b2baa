#include "renderers/intelligence.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"

namespace corvane::intelligence {
namespace {

constexpr std::string_view kIntelligenceTarget = "corvane_connector_core::intelligence";
constexpr std::size_t kMaxBody = 256 * 1024;
constexpr std::size_t kMaxRememberedFailures = 256;

using Clock = std::chrono::steady_clock;

bool waiting_for_retry(IntelligenceRecords& failed, const std::string& key) {
  std::lock_guard lock(failed.retry_mutex);
  const auto found = failed.retry_at.find(key);
  if (found == failed.retry_at.end()) return false;
  if (Clock::now() < found->second) return true;
  failed.retry_at.erase(found);
  return false;
}

void note_failure(IntelligenceRecords& failed, const std::string& key, std::chrono::milliseconds retry_after) {
  std::lock_guard lock(failed.retry_mutex);
  if (failed.retry_at.size() >= kMaxRememberedFailures && !failed.retry_at.contains(key)) {
    failed.retry_at.erase(failed.retry_at.begin());
  }
  failed.retry_at[key] = Clock::now() + retry_after;
}

void forget_failure(IntelligenceRecords& failed, const std::string& key) {
  std::lock_guard lock(failed.retry_mutex);
  failed.retry_at.erase(key);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::string transport_debug_text(const std::optional<std::string>& transport) {
  return transport ? fmt::format("Some(\"{}\")", log_sanitizer::escape_control_bytes(*transport)) : "None";
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

std::optional<IntelligenceGuidance> guidance_from_document(const nlohmann::json& document) {
  const auto match = string_member(document, "match");
  if (!match || *match == "unknown") return std::nullopt;
  IntelligenceGuidance guidance;
  guidance.match_kind = *match;
  if (*match == "certified") {
    const auto device = document.find("device");
    if (device == document.end() || !device->is_object()) return std::nullopt;
    guidance.suggested_transport = string_member(*device, "transport_type");
    guidance.suggested_discovery = string_member(*device, "discovery_method");
    guidance.stop_for_pause_likely = bool_member(*device, "uses_stop_for_pause");
    guidance.proxy_likely = true;
    return guidance;
  }
  static const nlohmann::json kNothing;
  const auto hints_at = document.find("hints");
  const auto intelligence_at = document.find("intelligence");
  const nlohmann::json& intelligence = intelligence_at != document.end() ? *intelligence_at : kNothing;
  const nlohmann::json& hints = hints_at != document.end() ? *hints_at : intelligence;
  const auto text = [&](const char* hint_key, const char* guess_key) {
    auto value = string_member(hints, hint_key);
    return value ? value : string_member(intelligence, guess_key);
  };
  const auto flag = [&](const char* hint_key, const char* guess_key) {
    auto value = bool_member(hints, hint_key);
    return value ? value : bool_member(intelligence, guess_key);
  };
  guidance.suggested_transport = text("suggested_transport", "corvane_transport_guess");
  guidance.suggested_discovery = text("suggested_discovery", "corvane_discovery_guess");
  guidance.proxy_likely = flag("proxy_likely", "corvane_proxy_likely");
  guidance.stop_for_pause_likely = flag("stop_for_pause_likely", "corvane_stop_for_pause_likely");
  return guidance;
}

std::optional<IntelligenceGuidance> query_intelligence(const renderer::Renderer& renderer,
                                                       const IntelligenceCache& cache, const QueryOptions& options) {
  const std::string key = renderer.ip;
  if (cache) {
    if (auto locked = cache->answers.lock_checked()) {
      if (const auto found = (*locked)->find(key); found != (*locked)->end()) return found->second;
    }
  }
  if (cache && waiting_for_retry(*cache, key)) return std::nullopt;
  const std::string origin = options.origin.empty() ? backend_origin::api_origin() : options.origin;
  const auto url = fmt::format("{}/api/devices/match?manufacturer={}&model={}&name={}", origin,
                               percent_encode(renderer.manufacturer), percent_encode(renderer.model),
                               percent_encode(renderer.name));
  CORVANE_LOG_DEBUG(kIntelligenceTarget, "[intelligence] querying: {}", url);
  HttpRequest request;
  request.url = url;
  request.total_timeout = options.limit;
  request.max_response_bytes = kMaxBody;
  const auto answer = HttpClient().send(std::move(request));
  nlohmann::json document = nlohmann::json::value_t::discarded;
  if (answer) document = nlohmann::json::parse(answer->body, nullptr, false);
  if (document.is_discarded()) {
    // A failure on the way says nothing about the device: asked again after the back-off.
    if (cache) note_failure(*cache, key, options.retry_after);
    CORVANE_LOG_DEBUG(kIntelligenceTarget, "[intelligence] no match for {} ({})", log_sanitizer::escape_control_bytes(renderer.name),
                      renderer.ip);
    return std::nullopt;
  }
  if (cache) forget_failure(*cache, key);
  auto guidance = guidance_from_document(document);
  if (cache) {
    if (auto locked = cache->answers.lock_checked()) (**locked)[key] = guidance;
  }
  if (!guidance) {
    CORVANE_LOG_DEBUG(kIntelligenceTarget, "[intelligence] no match for {} ({})", log_sanitizer::escape_control_bytes(renderer.name),
                      renderer.ip);
  } else {
    CORVANE_LOG_INFO(kIntelligenceTarget, "[intelligence] match found: transport={}",
                     transport_debug_text(guidance->suggested_transport));
  }
  return guidance;
}

void apply_guidance_to_renderer(renderer::Renderer& renderer, const IntelligenceGuidance& guidance) {
  renderer.intelligence_match = guidance.match_kind;
  renderer.intelligence_transport = guidance.suggested_transport;
  if (guidance.stop_for_pause_likely.value_or(false)) renderer.uses_stop_for_pause = true;
}

}  // namespace corvane::intelligence
