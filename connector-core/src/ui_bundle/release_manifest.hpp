#pragma once
// The release manifest: the document the release service publishes per channel about the
// current release of every component, the request that fetches it, its failures, and the two
// log lines that record a check. A check only records what it finds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace corvane {
class CancellationToken;
}  // namespace corvane

namespace corvane::runtime {
class BackgroundTasks;
}

namespace corvane::release_manifest {

inline constexpr std::string_view kChannel = "production";
inline constexpr std::chrono::seconds kFetchTimeLimit{5};
inline constexpr std::chrono::seconds kStartupTimeLimit{8};
inline constexpr std::chrono::seconds kPeriod{21600};

struct Frontend {
  std::string bundle_hash;
  std::string pages_deployment_id;
  std::string git_sha;
  std::optional<std::string> tree_sha256;
};
struct Ostravel {
  std::string worker_version_id;
  std::string git_sha;
};
struct Connector {
  std::string version;
  std::string mac_arm64_url;
  std::string mac_intel_url;
  std::string windows_url;
  std::string git_sha;
};
struct Ios {
  std::optional<std::string> frontend_url;
  std::optional<std::string> app_store_build;
};
struct ReleaseManifest {
  std::string version;
  std::string channel;
  std::string status;
  std::optional<std::string> description;
  std::string released_at;
  std::string released_by;
  Frontend frontend;
  Ostravel ostravel;
  Connector connector;
  Ios ios;
};

struct NotFound {};
struct Network {
  std::string detail;
};
struct Timeout {};
struct BadStatus {
  std::uint16_t status = 0;
};
struct Parse {
  std::string detail;
};
using FetchError = std::variant<NotFound, Network, Timeout, BadStatus, Parse>;

// What the error displays as.
std::string error_text(const FetchError& error);
// "no_current_manifest", "network_error", "timeout", "bad_status" or "parse_error".
std::string_view error_kind(const FetchError& error);

// The document's rules: unknown keys ignored; a required key missing, a key twice or a value
// of the wrong type is a parse error naming it.
Result<ReleaseManifest> parse_manifest(std::string_view text);

// The release service's origin: `CORVANE_RELEASE_ORIGIN` when set, else the product's.
std::string release_origin();
// "{origin}/current?channel={channel}", the channel verbatim.
std::string manifest_url(std::string_view origin, std::string_view channel);

// One GET of the current manifest with a 5-second limit; no retry. Blocking.
std::variant<ReleaseManifest, FetchError> fetch_current_manifest(std::string_view channel);

// The manifest's record names code the page later runs with native commands when the pin check
// falls back to it, so that reader takes the manifest only over https and only when its exact
// body carries a valid Ed25519 signature (header kManifestSignatureHeader, Base64) by
// `public_key`; the error is the fetch error's text or the reason the body is not trusted.
inline constexpr std::string_view kManifestSignatureHeader = "X-Corvane-Manifest-Signature";
Result<ReleaseManifest> fetch_signed_current_manifest(std::string_view channel, std::string_view public_key);

// The JSON messages of the two lines (keys sorted), and the lines themselves.
std::string fetch_failure_message(const FetchError& error);
std::string version_comparison_message(const ReleaseManifest& manifest);
void log_fetch_failure(const FetchError& error);
void log_version_comparison(const ReleaseManifest& manifest);

// The start-up check: one fetch of "production" with an 8-second limit (a failure to send is
// always Network), its log line, then the milliseconds it took to `record_manifest_ms`, whatever
// the outcome. Blocking; a cancelled `cancellation` ends the fetch at once (the program's end).
void run_startup_manifest_check(const std::function<void(std::uint64_t)>& record_manifest_ms,
                                std::shared_ptr<CancellationToken> cancellation = nullptr);

// The check every six hours, the first six hours after the call, on a thread `tasks` owns
// ("release-manifest"); a stop request ends the pause at once (a fetch in flight runs out its
// limit first).
void start_periodic_manifest_check(runtime::BackgroundTasks& tasks);

}  // namespace corvane::release_manifest
