#pragma once
// The sanitiser for log text that leaves the computer (fleet uploads, the support snippet, the
// diagnostics export): it removes user names in home paths, the product's folder name, e-mail
// addresses, IPv4 addresses (fleet lines), tunnel URLs and query strings, credential fields,
// bearer and long tokens, and caps every line at 2000 bytes. GPU identification values pass
// through unchanged. A fault inside never lets unsanitised text through: each entry returns a
// fixed fallback instead.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::log_sanitizer {

inline constexpr std::string_view kTarget = "corvane_connector_core::log_sanitizer";
inline constexpr std::size_t kMaxLineBytes = 2000;
inline constexpr std::size_t kMaxSupportLines = 800;

// Host-name markers of tunnel URLs, lower case: the tunnel client's quick-tunnel host word,
// the tunnel provider's named-tunnel domain (with its leading dot) and the backend's API domain.
inline constexpr std::string_view kQuickTunnelHostWord = "trycloudflare";
inline constexpr std::string_view kNamedTunnelDomain = ".cfargotunnel.com";
inline constexpr std::string_view kBackendApiDomain = "api.corvane.app";

enum class Mode { Fleet, Support };

// ---- entries ------------------------------------------------------------------------------

// For lines about playback: stream URIs carry signed tokens in their path ("/stream/...") and
// query ("token=", "sig=", "exp="), and metadata and SOAP bodies repeat them; those values are
// replaced before the text reaches a log line.
std::string redact_stream_secrets(std::string_view text);

// The request line, a request target or a stream URL as they may be logged: the token after
// the session id of a "/stream/" path and every "token=" query value replaced by "[redacted]".
std::string redact_request_line(std::string_view request_line);
std::string redact_stream_target(std::string_view target);
std::string redact_stream_url(std::string_view url);

// Text a peer sent (datagram headers, description fields, URLs it named) as it may stand in a
// log line: control bytes (NUL, CR, LF, ESC, DEL, ...) written as "\xNN", the C1 controls
// of UTF-8 as "\u00NN" and a backslash as "\\", so outside text can neither forge a line nor
// drive the terminal that shows the log.
std::string escape_control_bytes(std::string_view text);

// Fleet lines; "[log line omitted]" after a fault.
std::string sanitize_log_line(std::string_view line);
// The support-log snippet: credential-writing lines dropped, the last 800 lines kept; nothing
// after a fault, so that no log is attached.
std::optional<std::string> sanitize_support_log_text(std::string_view text);
std::string sanitize_support_log_text_inner(std::string_view text);
std::string sanitize_support_log_line(std::string_view line);
// The diagnostics export, line by line; a line becomes "[REDACTED]" after a fault.
std::string sanitize_diagnostics_export_line(std::string_view line);
// The export line through every step, each behind its own check; `sanitize_diagnostics_export_line`
// skips the chain for a line one scan finds nothing in, and must agree with this.
std::string sanitize_diagnostics_export_line_by_steps(std::string_view line);
std::string sanitize_diagnostics_export_text(std::string_view text);
// The same text appended to `out`, so a caller framing several texts holds no second copy.
void append_sanitized_diagnostics_export_text(std::string& out, std::string_view text);

// ---- the step chain (these catch nothing) ---------------------------------------------------

std::string sanitize_line(std::string_view line, Mode mode);
std::string through_hardware_shield(std::string_view line,
                                    const std::function<std::string(std::string_view)>& transform);

std::string mask_path_prefix(std::string_view text, std::string_view prefix);
std::string mask_windows_users(std::string_view text);
std::string redact_emails(std::string_view text);
std::string redact_ipv4(std::string_view text);
std::string redact_url_patterns(std::string_view text, bool stream_path_is_tunnel);
std::string redact_json_string_fields(std::string_view text,
                                      std::span<const std::string_view> field_names);
std::string redact_bearer_tokens(std::string_view text);
std::string redact_long_tokens(std::string_view text);

}  // namespace corvane::log_sanitizer
