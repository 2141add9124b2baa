#pragma once
// Waking a network share: the per-share wake gates, Wake-on-LAN, the hardware address learned
// from the neighbour table and kept in the sources file, the remount with retry, and the
// progress event "corvane://nas-wake-progress".

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/network_volume.hpp"
#include "common/result.hpp"
#include "local_library/sources/nas_wake_gate.hpp"
#include "local_library/sources/source_health.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::source_health::source_wake {

using MacBytes = std::array<std::uint8_t, 6>;
using network_volume::ShareAddress;

// The gate of a share key (server + "/" + share) among `gates`.
std::shared_ptr<NasWakeGate> nas_wake_gate_for(ShareWakeGates& gates, const std::string& share_key);

Result<MacBytes> parse_mac_bytes(std::string_view text);
std::array<std::uint8_t, 102> magic_packet(const MacBytes& mac);

struct WakeTarget {
  std::string address = "255.255.255.255";
  std::uint16_t port = 9;
};
// The packet to 255.255.255.255 on port 9, then 7.
Status send_wake_on_lan(const MacBytes& mac, const std::vector<WakeTarget>& targets = {{"255.255.255.255", 9},
                                                                                        {"255.255.255.255", 7}});

std::optional<std::string> smb_mac_for_server_share(const std::string& server, const std::string& share);
Status persist_smb_mac(const std::string& source_id, const std::string& mac);

// The first token of `text` that is a full MAC written with ":" or "-", lower-cased with ":".
std::optional<std::string> mac_token_from_text(std::string_view text);
// The hardware address of `ip` in a neighbour table text (/proc/net/arp); nothing for an
// incomplete entry.
std::optional<std::string> mac_from_neighbour_table(std::string_view table, std::string_view ip);
// Pings the server once and takes its address from the neighbour table; stores it unless the
// source has one.
void maybe_learn_and_persist_smb_mac(const MonitoredSource& source);

// One echo request with a one-second limit ("ping -c 1 -W 1 -- host"); false for names that
// are not host names.
bool ping_host(const std::string& host);

std::optional<ShareAddress> resolve_smb_target_for_file(std::string_view file_path,
                                                        const std::vector<MonitoredSource>& sources);

// To the wake progress of the library areas `core` holds (dropped where they have none).
void emit_nas_wake_progress(bool active, const std::string& server, const std::string& share);

// How a share is mounted again. The usual one runs "gio mount -- smb://..." (GVFS), or answers
// "remount not available" where gio is missing.
class ShareRemounter {
 public:
  virtual ~ShareRemounter() = default;
  // Where the share shows once mounted (the folder the verification lists).
  virtual std::string mount_point(const ShareAddress& share) const = 0;
  // One mount command for the method ("keychain": stored credentials, "guest"); its exit
  // status, or the text of a failure to start it. Bounded by `limit`: a hung command is
  // killed and fails.
  virtual Result<bool> mount(const ShareAddress& share, std::string_view method, std::chrono::milliseconds limit) = 0;
};
std::shared_ptr<ShareRemounter> gio_remounter();

// How one wake runs: its pauses and limits, and how it mounts the share (gio when none is set).
struct WakeOptions {
  std::shared_ptr<ShareRemounter> remounter = gio_remounter();
  std::chrono::milliseconds settle_after_packet{2000};
  std::chrono::milliseconds remount_budget{20000};
  std::chrono::milliseconds pause_between_attempts{3000};
  std::chrono::milliseconds verify_pause{500};
  int verify_checks = 12;
  std::chrono::milliseconds mount_command_limit{15000};
  std::chrono::milliseconds access_check_limit{5000};
};

// One mount of the share, verified by directory checks that warn through the folders `core`
// has warned about.
Status attempt_single_mount(local_core_adapter::LocalCoreHandle& core, const std::string& server,
                            const std::string& share, const WakeOptions& options = {});
// The wake's progress goes to the wake progress of the library areas `core` holds.
Status attempt_wake_remount_with_retry(local_core_adapter::LocalCoreHandle& core, const std::string& server,
                                       const std::string& share, const WakeOptions& options = {});

// The wake of one share under its gate among the gates of `core`: runs it when the gate is free,
// else waits for the running wake to end. Names that are not a valid server and share are
// refused first.
Status wake_share_under_gate(local_core_adapter::LocalCoreHandle& core, const std::string& server,
                             const std::string& share, const WakeOptions& options = {});

// The play path's attempt to bring back the share of a file, under the gates of `core`; true
// when the file's volume can be listed at the end.
bool attempt_play_time_remount_for_file(local_core_adapter::LocalCoreHandle& core, std::string_view file_path,
                                        const WakeOptions& options = {});

}  // namespace corvane::source_health::source_wake
