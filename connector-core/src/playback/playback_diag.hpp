#pragma once
// Small shared pieces of the play commands: the closing beacon of a local-file play, the
// shortening of texts for beacons, the coarse class of a SOAP error, and a renderer's
// AVTransport control URL by id.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::commands {

// "play_local_file result" with ok, proxy_url_present, stream_uri_host, error_reason_if_err.
void playback_diag_log_final(bool ok, const std::optional<std::string>& stream_url,
                             const std::optional<std::string>& error);

// Trimmed; a longer text becomes "..." and its last bytes, at most `limit` bytes in all and
// starting on a character boundary.
std::string playback_diag_trunc(std::string_view text, std::size_t limit);

// "timeout" or "soap_error".
std::string classify_soap_error(std::string_view error);

// The control URL (possibly empty) of the renderer found by id, alias or durable key.
Result<std::string> get_avt_url(const std::shared_ptr<app_state_lock::AppStateLock>& state, std::string_view renderer_id);

}  // namespace corvane::commands
