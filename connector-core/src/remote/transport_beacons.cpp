#include "remote/transport_beacons.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/relay_evidence.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "remote/local_transport_http.hpp"

namespace corvane::local_transport_http {
namespace {

constexpr std::string_view kBeaconTarget = "corvane_connector::local_transport_http";
constexpr std::string_view kUnlistedKey = "<unlisted>";

}  // namespace

std::string beacon_command_label(std::string_view command) {
  if (dispatch_supports_command(command)) return std::string(command);
  std::string escaped = log_sanitizer::escape_control_bytes(command);
  if (escaped.size() > kUnlistedCommandLabelBytes) {
    std::size_t cut = kUnlistedCommandLabelBytes;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) --cut;
    escaped.resize(cut);
  }
  return escaped;
}

std::string beacon_cap_key(std::string_view reason, std::string_view command) {
  return fmt::format("{}:{}", reason, dispatch_supports_command(command) ? command : kUnlistedKey);
}

std::chrono::seconds beacon_cap_window(std::string_view command) {
  if (command == "get_transport_info" || command == "get_volume") return std::chrono::seconds(300);
  return std::chrono::seconds(60);
}

TransportBeaconCap::TransportBeaconCap(Clock clock) : clock_(std::move(clock)) {}

bool TransportBeaconCap::should_emit(std::string_view reason, std::string_view command) {
  const auto window = beacon_cap_window(command);
  const std::string key = beacon_cap_key(reason, command);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto& instants = emitted_[key];
  std::erase_if(instants, [&](auto instant) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - instant) >= window;
  });
  if (!instants.empty()) {
    const std::string label = beacon_command_label(command);
    CORVANE_LOG_INFO(kBeaconTarget, "[Transport] relay_last_resort_suppressed reason={} command={}", reason, label);
    diagnostic_log::log("info", "transport", "relay_last_resort_suppressed",
                        nlohmann::json{{"command", label}, {"reason", reason}});
    return false;
  }
  instants.assign(1, now);
  return true;
}

std::size_t TransportBeaconCap::key_count() const {
  std::lock_guard lock(mutex_);
  return emitted_.size();
}

void emit_transport_path_used(std::uint8_t tier, std::string_view command) {
  const std::string label = beacon_command_label(command);
  CORVANE_LOG_INFO(kBeaconTarget, "[Transport] transport_path_used tier={} command={}", tier, label);
  diagnostic_log::log("info", "transport", "transport_path_used", nlohmann::json{{"command", label}, {"tier", tier}});
}

void emit_transport_command_failed(TransportBeaconCap& cap, std::uint8_t tier, std::string_view command,
                                   std::string_view error) {
  if (!cap.should_emit("transport_command_failed", command)) return;
  const std::string label = beacon_command_label(command);
  CORVANE_LOG_WARN(kBeaconTarget, "[Transport] transport_command_failed tier={} command={} error={}", tier, label,
                   error);
  diagnostic_log::log("warn", "transport", "transport_command_failed",
                      nlohmann::json{{"command", label}, {"error", error}, {"tier", tier}});
}

void emit_relay_last_resort(TransportBeaconCap& cap, std::string_view reason, std::string_view command) {
  if (!cap.should_emit(reason, command)) return;
  const std::string label = beacon_command_label(command);
  const std::string line = fmt::format("[Transport] relay_last_resort reason={} command={}", reason, label);
  CORVANE_LOG_WARN(kBeaconTarget, "{}", line);
  relay_evidence::write_line(line);
  diagnostic_log::log("warn", "transport", "relay_last_resort", nlohmann::json{{"command", label}, {"reason", reason}});
}

}  // namespace corvane::local_transport_http
