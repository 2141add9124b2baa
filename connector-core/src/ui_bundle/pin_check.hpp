#pragma once
// The background pin check: once per run, after the first paint has settled, fetch the pin the
// release service publishes, and when it differs from the bundle in use, download that build
// file by file into `staging` and hand it to apply_verified_update for the next start.
//
// A pin names code the page later runs with native commands, so only a pin whose exact body
// carries a valid Ed25519 signature (header kPinSignatureHeader, Base64) by the configured pin
// key is used, and only over https. Without a configured key nothing is fetched at all.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "ui_bundle/bundle_channel.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {

inline constexpr std::string_view kPinSignatureHeader = "X-Corvane-Pin-Signature";
inline constexpr std::string_view kPinUrlVariable = "CORVANE_UI_PIN_URL";
inline constexpr std::size_t kMaxCrawlFiles = 400;
inline constexpr std::uint64_t kMaxCrawlBytes = 41'943'040;
// Each for the whole request: the pin's, and each file's of the download.
inline constexpr std::chrono::seconds kPinTimeLimit{8};
inline constexpr std::chrono::seconds kFileTimeLimit{20};

// "{release origin}/ui-pin?channel=production", or CORVANE_UI_PIN_URL trimmed when not blank.
std::string pin_endpoint();

// One signed pin request to `url`, checked with `public_key` (32 raw bytes).
Result<UiPin> fetch_pin_json(const std::string& url, std::string_view public_key);

// The published pin, or when the release service has none to give, the signed current
// manifest's frontend record; "pin_unavailable" material (an error) without a configured key,
// before any request is sent. A pin URL override has no fallback.
Result<UiPin> fetch_published_pin();

// Fills `staging` from `origin` with the tree the pin names, checking each file as it arrives
// and holding every body to the remaining byte budget while it streams.
Status crawl_http_to_staging(std::string_view origin, const UiPin& pin, const std::filesystem::path& staging);

// Compares, downloads and hands over; every outcome is reported by a beacon. A published pin
// dated after `clock`'s time (by more than kReleaseDateLeeway) is refused, and such a date on
// the held pin orders nothing.
UpdateOutcome run_pin_check_with(const UiPin& published, const std::filesystem::path& data_dir,
                                 const UiPin& current, bool live_in_use,
                                 const time::Clock& clock = time::system_clock());

// The task body: waits for the idle point (false: the app is ending, nothing is checked), then
// checks against the bundle directory in force at that moment (nothing: the shipped bundle is
// in use), since a failed boot may have stopped serving `live` during the wait.
void run_background_pin_check(const std::function<bool()>& wait_until_idle_after_first_paint,
                              const std::filesystem::path& data_dir,
                              const std::function<std::optional<std::filesystem::path>()>& bundle_dir_in_force,
                              const UiPin& shipped);

}  // namespace corvane::ui_bundle_update
