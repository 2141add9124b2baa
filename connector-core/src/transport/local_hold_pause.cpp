#include "transport/local_hold_pause.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"

namespace corvane::local_hold_pause {
namespace {

struct Registries {
  std::mutex hold_mutex;
  std::map<std::string, HoldState, std::less<>> holds;  // guarded by hold_mutex
  std::mutex probe_mutex;
  std::map<std::string, SoapPauseProbe, std::less<>> probes;  // guarded by probe_mutex
};

Registries& registries() {
  static Registries instance;
  return instance;
}

}  // namespace

SoapPauseProbe probe_state(std::string_view renderer_id) {
  auto& reg = registries();
  std::lock_guard lock(reg.probe_mutex);
  const auto found = reg.probes.find(renderer_id);
  return found == reg.probes.end() ? SoapPauseProbe::NotProbed : found->second;
}

void remember_probe(std::string_view renderer_id, bool succeeded) {
  auto& reg = registries();
  std::lock_guard lock(reg.probe_mutex);
  reg.probes.insert_or_assign(std::string(renderer_id), succeeded ? SoapPauseProbe::Works : SoapPauseProbe::Fails);
}

void log_pause_outcome(std::string_view renderer_id, std::string_view renderer_name, std::string_view outcome,
                       std::string_view detail) {
  diagnostic_log::log("info", "transport", "pause_outcome",
                      nlohmann::json{{"outcome", outcome},
                                     {"renderer_id", renderer_id},
                                     {"renderer", renderer_name},
                                     {"detail", detail}});
}

std::optional<std::uint32_t> latched_seek_seconds(std::string_view renderer_id) {
  auto& reg = registries();
  std::lock_guard lock(reg.hold_mutex);
  const auto found = reg.holds.find(renderer_id);
  if (found == reg.holds.end() || !found->second.latched_ms || *found->second.latched_ms < 1000) return std::nullopt;
  return static_cast<std::uint32_t>(*found->second.latched_ms / 1000);
}

void hold(std::string_view renderer_id, HoldState state) {
  auto& reg = registries();
  std::lock_guard lock(reg.hold_mutex);
  reg.holds.insert_or_assign(std::string(renderer_id), std::move(state));
}

void clear_renderer_session(std::string_view renderer_id) {
  auto& reg = registries();
  {
    std::lock_guard lock(reg.probe_mutex);
    if (const auto found = reg.probes.find(renderer_id); found != reg.probes.end()) reg.probes.erase(found);
  }
  // The hold registry before the proxy's halt registry, always in this order.
  std::lock_guard lock(reg.hold_mutex);
  const auto found = reg.holds.find(renderer_id);
  if (found == reg.holds.end()) return;
  if (found->second.halts) found->second.halts->clear_session_halt(found->second.session_id);
  reg.holds.erase(found);
}

bool is_active(std::string_view renderer_id) {
  auto& reg = registries();
  std::lock_guard lock(reg.hold_mutex);
  return reg.holds.find(renderer_id) != reg.holds.end();
}

}  // namespace corvane::local_hold_pause
