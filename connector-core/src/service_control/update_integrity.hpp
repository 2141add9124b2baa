#pragma once
// After an update the service the manager runs can still be another build. The check asks the
// running service for its version (the installed copy when it does not answer) and heals a
// mismatch with ever stronger rungs (start, reload of the unit, SIGTERM, SIGKILL), verifying
// after each; when nothing helps within 45 s it tells the user, and it remembers across runs
// since when the mismatch lasts and how many restarts of the computer have passed since.
//
// One run at a time, and none while a hand-off of the service is in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "common/background_tasks.hpp"
#include "common/result.hpp"
#include "platform/service_manager.hpp"
#include "service_control/daemon_manager.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::update_integrity {

std::string normalize_version(std::string_view version);
bool versions_match(std::string_view a, std::string_view b);

struct MismatchPersistState {
  std::optional<std::int64_t> mismatch_first_seen_ms;
  std::uint32_t restarts_since_mismatch = 0;
  std::uint64_t last_observed_boot_epoch_ms = 0;
  bool operator==(const MismatchPersistState&) const = default;
};
std::filesystem::path state_path();  // "update_integrity_state.json"
// Defaults for a missing, unreadable or malformed file (a key given twice included).
MismatchPersistState parse_mismatch_state(std::string_view text);
std::string mismatch_state_json(const MismatchPersistState& state);
MismatchPersistState load_mismatch_state();
void save_mismatch_state(const MismatchPersistState& state);
void clear_mismatch_state();

// The boot time in Unix milliseconds ("btime" of /proc/stat); 0 when unknown.
std::uint64_t system_boot_epoch_ms();

// The running service's answer to "version" over `client`: its version, "0.0.0" for a service
// too old to know the request, nothing when it cannot be asked.
std::optional<std::string> query_running_service_version_ipc(const ipc::ServiceClient& client);

// What the last check came to, as the fleet snapshot reports it.
struct HealReport {
  // 0: no mismatch at the last check; 1-4 the rung that healed it; 5 a ladder that did not heal.
  std::uint8_t rung_used = 0;
  // The user was told after a ladder that did not heal.
  bool banner = false;
  bool operator==(const HealReport&) const = default;
};

// The user notice: its message by the restart count.
std::string update_incomplete_message(const MismatchPersistState& state);

// What the check looks at and does; `real_environment` reads and acts on the system.
struct HealEnvironment {
  std::string expected_version;
  std::function<std::optional<std::string>()> running_version;
  std::function<std::string()> installed_version;
  std::function<Status()> start_service;       // rung 1 and the relaunches
  std::function<Status()> reload_unit;         // rung 2
  // Sends the signal to the service named by its lock file; its pid, or why not.
  std::function<Result<std::uint32_t>(int signal_number)> signal_service;
  std::function<bool(std::uint32_t pid)> wait_for_exit;  // up to 5 s
  std::function<bool()> service_running;
  std::function<Status(std::uint32_t pid)> remove_lockfile_if_dead;
  std::function<bool()> handoff_in_flight;
  std::function<void(std::string_view detail, const MismatchPersistState& state)> notify;
  std::function<std::int64_t()> now_ms;
  std::function<std::uint64_t()> boot_epoch_ms;
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds cap{45000};
  // Asked when the owner goes: the ladder ends at its next wait or rung, telling no one.
  std::stop_token stop;
};
// How the application tells the user (event and desktop notification).
using NoticeSink = std::function<void(std::string_view message, std::string_view detail)>;

// The system's environment, telling the user through `notice` (nobody when it is empty),
// starting or reloading the service through `services` and asking its version over `client`.
HealEnvironment real_environment(NoticeSink notice, std::shared_ptr<platform::service_manager::ServiceManager> services,
                                 std::shared_ptr<const ipc::ServiceClient> client,
                                 std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff);

// The deciding version is not the expected one.
bool version_mismatch_confirmed(const HealEnvironment& environment);

// The application's update check: how it tells the user, its one run at a time, the spacing of
// the checks that service replies start, and the threads those run on, asked to stop and joined
// when the monitor goes. Its checks ask the service's version over `client`, and stand down while
// the program's hand-off `own_handoff` (or the file's) runs.
class UpdateIntegrityMonitor {
 public:
  UpdateIntegrityMonitor(NoticeSink notice, std::shared_ptr<platform::service_manager::ServiceManager> services,
                         std::shared_ptr<const ipc::ServiceClient> client,
                         std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff);
  UpdateIntegrityMonitor(const UpdateIntegrityMonitor&) = delete;
  UpdateIntegrityMonitor& operator=(const UpdateIntegrityMonitor&) = delete;

  // True when the service is current at the end (or the check was skipped), false after the
  // user notice or when the ladder was stopped.
  bool verify_and_heal(std::string_view trigger, const HealEnvironment& environment);

  // At start, on a thread of the monitor: the older layout's move first (under `layout`, which
  // the program's boot-time check of the service also takes), then the check ("startup").
  void start_startup_check(std::shared_ptr<daemon_manager::ServiceLayoutLock> layout);

  // After a reply of the service socket (not to "version"): a check "ipc_connect" at most every
  // 30 s, on a thread of the monitor. Called on the thread that read the reply; never blocks.
  void schedule_handshake_on_ipc(std::string_view command);

  // The outcome of the last check that ran; any thread.
  HealReport heal_report() const;

 private:
  void verify_and_heal_on_startup(std::stop_token stop, daemon_manager::ServiceLayoutLock& layout);
  void check_on_ipc_reply(std::stop_token stop);

  const NoticeSink notice_;
  const std::shared_ptr<platform::service_manager::ServiceManager> services_;
  const std::shared_ptr<const ipc::ServiceClient> client_;
  const std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> last_handshake_ms_{0};
  std::atomic<std::uint8_t> heal_rung_used_{0};
  std::atomic<bool> heal_banner_{false};
  // Last: its threads are joined before the rest of the monitor goes.
  runtime::BackgroundTasks checks_;
};

// Starts the monitor's handshake after every reply that `client` reads while the monitor lives.
void observe_service_replies(ipc::ServiceClient& client, const std::shared_ptr<UpdateIntegrityMonitor>& monitor);

}  // namespace corvane::update_integrity
