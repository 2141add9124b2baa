#pragma once
// The manual check for a newer desktop application: the backend's latest tag, compared with
// the running version, told to the web view as "corvane://update-checking" and then exactly
// one outcome. Nothing is downloaded or remembered between checks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "ipc/events.hpp"

namespace corvane::updater {

enum class UpdateCheckTrigger { Manual };
std::string_view trigger_name(UpdateCheckTrigger trigger);

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

struct UpdateAvailable {};
struct UpToDate {};
struct AheadOfRemote {};
struct Invalid {
  std::string side;  // "current" or "remote"
  std::string detail;
};
using RemoteVersionStatus = std::variant<UpdateAvailable, UpToDate, AheadOfRemote, Invalid>;

inline constexpr std::string_view kUserFailureText = "Couldn't check for updates right now.";
// For the whole tag request.
inline constexpr std::chrono::seconds kTagTimeLimit{15};

// "major.minor.patch" after trimming and one leading "v"/"V"; each part an unsigned 32-bit
// decimal with at most one leading "+".
Result<VersionTriple> parse_version_triple(std::string_view text);
RemoteVersionStatus compare_remote_version(std::string_view current, std::string_view remote);

// The API origin, "/api/corvane/updates/download/" and "Corvane_<version>_x64.app.tar.gz".
std::string connector_download_proxy_url(std::string_view version);

// The tag in a body of the tag endpoint, or "empty tag response".
Result<std::string> tag_from_body(std::string_view body);
// One GET of the latest tag (15-second limit), the hashed machine identifier in its query.
// Blocking.
Result<std::string> fetch_connector_latest_tag();

// The beacon with the detail and "corvane://update-check-failed" with the user's text.
void emit_update_check_failed(events::EventSink& sink, std::string_view detail);
// The whole check, blocking; the caller runs it off the main thread.
void run_update_check(events::EventSink& sink, UpdateCheckTrigger trigger);

}  // namespace corvane::updater
