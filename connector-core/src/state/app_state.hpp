#pragma once
// The one in-memory state of a process, shared by command bodies, background tasks, the
// stream proxy and the window handlers. It lives behind app_state_lock::AppStateLock; the
// members that hot paths use have locks of their own, so their users need not take it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diagnostics/incident_outbox.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/watch.hpp"
#include "state/device_files.hpp"
#include "state/device_guidance.hpp"
#include "proxy/proxy_session.hpp"
#include "model/renderer.hpp"
#include "state/device_settings_types.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::registry {
class RendererRegistry;
}

namespace corvane::playback {
class PlaybackAreas;
}

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::state {

// The local file last started on a renderer by the local-file play command.
struct LocalPlaybackSession {
  std::string file_path;
  std::string title;
  std::string artist;
  std::string album;
  std::uint32_t duration_secs = 0;

  bool operator==(const LocalPlaybackSession&) const = default;
};

using BootRandomBytes = std::array<std::uint8_t, 32>;

using ProxySessionMap = std::unordered_map<std::string, proxy_session::ProxySession>;

// The multi-room offsets behind their own reader-writer lock: readers and the measurement
// take it, never the state lock.
struct SharedSyncProfiles {
  mutable std::shared_mutex mutex;
  DeviceSyncProfiles profiles;  // guarded by mutex
};

// Iteration order of the maps and sets is unspecified; nothing may depend on it.
struct AppStateInner {
  // Draws boot_random_bytes; every other member starts empty, zero or false.
  AppStateInner();

  // The program's outbox of faults worth a fleet snapshot, given when the state is made; none
  // in tests.
  std::shared_ptr<incident_reports::IncidentOutbox> incidents;

  // Random material of this process, handed (as copies) to the per-boot transport session
  // token and to the stream proxy.
  BootRandomBytes boot_random_bytes;
  std::vector<std::filesystem::path> canonical_jail_paths;
  // The renderer of the current playback (the active zone).
  std::optional<std::string> active_renderer_id;
  // The calibration track of the multi-room offset measurement.
  std::optional<std::filesystem::path> calibration_path;
  // Renderer id to record: the registry of this process.
  std::unordered_map<std::string, renderer::Renderer> renderers;
  // Session id to stream, behind its own lock; the proxy keeps a copy of the handle.
  std::shared_ptr<PoisonMutex<ProxySessionMap>> proxy_sessions;
  CustomNames custom_names;
  DeviceSettingsMap device_settings;
  // The tunnel's public URL once the tunnel client reports one, behind its own lock.
  std::shared_ptr<PoisonMutex<std::optional<std::string>>> tunnel_url;
  // Renderer id to the local file last started on it.
  std::unordered_map<std::string, LocalPlaybackSession> local_playback_sessions;
  // IPv4 texts of AirPlay receivers resolved over mDNS; only ever added to.
  std::unordered_set<std::string> mdns_cross_subnet_ips;
  std::shared_ptr<SharedSyncProfiles> sync_profiles;
  // Renderers already field-reported in this run, behind its own lock.
  std::shared_ptr<PoisonMutex<std::unordered_set<std::string>>> reported_devices;
  intelligence::IntelligenceCache intelligence_cache;
  // Old renderer id to current renderer id.
  std::unordered_map<std::string, std::string> renderer_aliases;
  // The stop signal of the running multi-room drift monitor; present while it runs.
  std::optional<watch::Sender<bool>> drift_monitor_cancel;
  // Port of the running stream proxy as it last published it; 0 until it runs.
  std::uint16_t proxy_port = 0;
  bool force_pcm_for_dsd = false;
};

using SecureFill = std::function<Status(std::span<std::uint8_t>)>;

// Every byte from the kernel's random source; where there is none at all, two random
// (version 4) UUIDs, the first in bytes 0 to 15.
BootRandomBytes draw_boot_random_bytes(const SecureFill& fill);

// The state of a new process: custom names, device settings and sync profiles loaded from
// the per-device folder `device_dir` (kept as the state's device_dir()), everything else at
// its start value, keeping the program's `renderer_registry` and `playback` (the parts the play road
// tells and asks), and `transport` (the parts the transport commands and monitors tell and ask, and their
// records; none null), and the faults worth a fleet snapshot to `incidents` (none: not reported). Cannot fail.
std::shared_ptr<app_state_lock::AppStateLock> new_state(
    std::shared_ptr<registry::RendererRegistry> renderer_registry,
    std::shared_ptr<playback::PlaybackAreas> playback,
    std::shared_ptr<transport::TransportAreas> transport,
    std::filesystem::path device_dir = data_directory(),
    std::shared_ptr<incident_reports::IncidentOutbox> incidents = nullptr);

// Changes the state under its lock (answering whether the device settings or the custom names
// changed), then writes the changed file from a copy after the lock is released. Writes of one
// file happen in the order of their changes, so a slower earlier save never overwrites a later
// one. Fails with the poisoned-lock error (changing nothing) or the save's error.
struct PersistedChange {
  bool device_settings = false;
  bool custom_names = false;
};
Status change_and_persist(app_state_lock::AppStateLock& state,
                          const std::function<PersistedChange(AppStateInner&)>& change);

// Remembers the strategy that worked for a renderer, on its record (when registered) and
// in its device settings, then saves the settings after the lock is released; settings that
// already name the strategy are not saved again. Fails with
// the poisoned-lock error (changing nothing) or the save's error.
Status persist_renderer_strategy(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                                 std::string_view strategy);

}  // namespace corvane::state
