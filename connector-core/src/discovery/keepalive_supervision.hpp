#pragma once
// The two loops that decide when a registered renderer is gone: UPnP and OpenHome renderers
// by their description URL every 30 seconds, RAAT and BluOS devices by HTTP on port 80 (SOOD
// as the second chance) every 120 seconds. Both ride out short outages, leave renderers in
// rediscovery back-off alone, hold the maker's own devices through an unseen grace, and put
// a removed renderer back as soon as it answers again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/time.hpp"
#include "renderers/renderer.hpp"
#include "discovery/probe_dependencies.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::keepalive {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;

inline constexpr std::chrono::seconds kUpnpInterval{30};
inline constexpr std::uint8_t kUpnpFailuresToRemove = 3;
inline constexpr std::chrono::seconds kLegacyInterval{120};
inline constexpr std::uint8_t kRescueEvictAfter = 2;
inline constexpr std::uint8_t kWithheldFailureCount = 2;

// A renderer as it stood in the registry when a loop removed it; re-added unchanged.
struct RemovedRenderer {
  renderer::Renderer renderer;
};

// How the loops ask a device whether it is still there. Each call may block for seconds.
struct SupervisionProbes {
  std::function<bool(const std::string& location)> location_answers;
  std::function<bool(const std::string& ip)> unicast_rescue;
  std::function<bool(const std::string& ip)> http_answers;
  std::function<bool(const std::string& ip)> sood_answers;
};

// The real probes over the network. `services` are what the unicast rescue's description
// fetch asks (the same the discovery cycle is given).
SupervisionProbes network_probes(const SharedState& state, const upnp::ProbeDependencies& services);

// One UPnP/OpenHome pass per call; the loop calls it every 30 seconds.
class UpnpKeepalive {
 public:
  UpnpKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                const time::Clock& clock = time::system_clock());

  void run_pass();

  std::uint8_t failure_count(std::string_view id) const;
  bool holds_removed(std::string_view id) const;

 private:
  void supervise(const renderer::Renderer& row);
  void readd_answering();
  bool answers(const std::string& location, const std::string& ip) const;
  bool is_active_renderer(std::string_view id) const;
  void remove_from_registry(const std::string& id);
  void emit_list() const;

  SharedEmitter emitter_;
  SharedState state_;
  SupervisionProbes probes_;
  const time::Clock& clock_;
  std::unordered_map<std::string, std::uint8_t> failures_;
  std::map<std::string, RemovedRenderer> removed_;
};

// One RAAT/BluOS pass per call; the loop calls it every 120 seconds.
class LegacyKeepalive {
 public:
  LegacyKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                  const time::Clock& clock = time::system_clock());

  void run_pass();

  bool holds_removed_at(std::string_view ip) const;

 private:
  void supervise(const renderer::Renderer& row);
  void readd_answering();
  void emit_list() const;

  SharedEmitter emitter_;
  SharedState state_;
  SupervisionProbes probes_;
  const time::Clock& clock_;
  std::map<std::string, RemovedRenderer> removed_;
};

// Runs `run` on a thread of its own ("keepalive") for the life of the process: the probes
// block, so the loops stay off the async runtime's workers.
void start(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services);
// Logs the start line, runs the UPnP loop on a thread of its own and the legacy loop on the
// calling thread. Never returns.
[[noreturn]] void run(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services);
// The loops themselves: wait, pass, forever.
[[noreturn]] void run_upnp_keepalive(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services);
[[noreturn]] void run_legacy_network(SharedEmitter emitter, SharedState state, upnp::ProbeDependencies services);

}  // namespace corvane::keepalive
