#pragma once
// Per-renderer bookkeeping of flapping (appearing and disappearing again and again), the
// growing probe back-off it earns, why its last keepalive probe failed, and the unseen grace
// that the maker's own renderers get before a missed one is dropped. Passive: it starts no
// task and sends nothing. Every table lives in memory for the life of the process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/time.hpp"

namespace corvane::discovery_stability {

inline constexpr std::chrono::seconds kTransitionWindow{600};
inline constexpr std::uint32_t kUnstableFlapCycles = 4;
inline constexpr std::uint32_t kMaxBackoffLevel = 6;
inline constexpr std::chrono::seconds kUnseenGrace{90};
inline constexpr std::string_view kDiscoveryHint =
    "Power-cycle the device and confirm it is on the same network as this computer.";

// The renderer appeared in / disappeared from the emitted renderer list.
void record_device_found(std::string_view renderer_id, const time::Clock& clock = time::system_clock());
void record_device_lost(std::string_view renderer_id, const time::Clock& clock = time::system_clock());

bool is_unstable(std::string_view renderer_id);
bool is_in_backoff(std::string_view renderer_id, const time::Clock& clock = time::system_clock());
// Only addresses published by log_backoff_summary are ever in back-off.
bool is_ip_in_backoff(std::string_view ip, const time::Clock& clock = time::system_clock());

void record_probe_failure(std::string_view renderer_id, std::string_view error_text);
// Steps the back-off down one level (stable again from level 1) and forgets the failure kind.
void clear_probe_success(std::string_view renderer_id);
// "connection_refused", "timeout", "connection_reset", "dns_failure", "missing_location",
// "http_error" or "network_error".
std::string_view classify_probe_failure(std::string_view error_text);

// Publishes the renderer's back-off for its address and writes, at most once a minute per
// renderer, the unstable warning and its diagnostic event.
void log_backoff_summary(std::string_view renderer_id, std::string_view display_name, std::string_view ip,
                         const time::Clock& clock = time::system_clock());

// (unstable, failure kind): the kind only for an unstable renderer with a recorded failure.
std::pair<bool, std::optional<std::string>> snapshot_for_renderer(std::string_view renderer_id);

// "{ip}@{id}", each trimmed of surrounding white space.
std::string unseen_key(std::string_view ip, std::string_view renderer_id);
// Keeps the first miss: a second mark does not move it.
void mark_renderer_unseen(std::string_view key, const time::Clock& clock = time::system_clock());
void clear_renderer_unseen(std::string_view key);
// Other makers' renderers may be dropped at once; the maker's own after 90 seconds unseen.
bool unseen_grace_elapsed(std::string_view key, std::string_view name, std::string_view model,
                          std::string_view manufacturer, const time::Clock& clock = time::system_clock());

}  // namespace corvane::discovery_stability
