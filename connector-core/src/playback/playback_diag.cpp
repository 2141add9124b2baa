#include "playback/playback_diag.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "proxy/streams.hpp"
#include "registry/renderer_registry.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::commands {

void playback_diag_log_final(bool ok, const std::optional<std::string>& stream_url,
                             const std::optional<std::string>& error) {
  const auto host = stream_url ? proxy::stream_url_host(*stream_url) : std::nullopt;
  diagnostic_log::log("info", "playback", "play_local_file result",
                      nlohmann::json{{"error_reason_if_err", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                                     {"ok", ok},
                                     {"proxy_url_present", stream_url && !stream_url->empty()},
                                     {"stream_uri_host", host ? nlohmann::json(*host) : nlohmann::json(nullptr)}});
}

std::string playback_diag_trunc(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = ascii::trim(text);
  if (trimmed.size() <= limit) return std::string(trimmed);
  if (limit < 3) return std::string("...").substr(0, limit);
  std::size_t start = trimmed.size() - (limit - 3);
  // Forward to the next character start, so no character is cut in two.
  while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) ++start;
  return "..." + std::string(trimmed.substr(start));
}

std::string classify_soap_error(std::string_view error) {
  const std::string lowered = ascii::lower(error);
  return lowered.find("timeout") != std::string::npos || lowered.find("timed out") != std::string::npos
             ? "timeout"
             : "soap_error";
}

Result<std::string> get_avt_url(const std::shared_ptr<app_state_lock::AppStateLock>& state, std::string_view renderer_id) {
  auto found = renderer_registry::lookup_renderer(state, renderer_id);
  if (!found) return std::move(found).error();
  return found->renderer.control_url;
}

}  // namespace corvane::commands
