#include <array>

#include <nlohmann/json.hpp>

#include "audio/dsd_demuxer.hpp"
#include "commands/command_bodies.hpp"
#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/dac_capability_db.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kDsdPolicyCommandsTarget = "corvane_connector::commands";
constexpr std::string_view kPoisonedStateText = "Lock: poisoned lock: another task failed inside";
constexpr std::string_view kPoisonedPolicyText = "poisoned lock: another task failed inside";
constexpr std::uint32_t kDsd64Hz = 2'822'400;
constexpr std::array<std::uint32_t, 4> kDsdRates = {2'822'400, 5'644'800, 11'289'600, 22'579'200};

constexpr std::string_view kLocalHint = "Choose native DSD or DoP for this USB DAC.";
constexpr std::string_view kNetworkHint =
    "Network zones use automatic DSD routing (native, DoP, or converted PCM). Use Settings \u2192 DSD \u2192 force PCM "
    "to skip DoP/native on the next play.";

}  // namespace

void get_dac_capability(CommandInvocation& invocation, const CommandArgs& args) {
  const auto* row = dac_capability_db::lookup(args.get<std::string>("deviceName"));
  nlohmann::json answer = {{"dop_support", row != nullptr && row->dop_supported},
                           {"known", row != nullptr},
                           {"max_dsd_rate", nullptr},
                           {"native_usb_dsd", row != nullptr && row->native_usb_dsd},
                           {"vendor", nullptr},
                           {"windows_exclusive_dop", true}};
  if (row != nullptr) {
    answer["max_dsd_rate"] = std::string(dac_capability_db::label(row->max_dsd_rate));
    answer["vendor"] = std::string(row->vendor);
  }
  invocation.answer.resolve(answer);
}

void get_renderer_dsd_ui_policy(CommandInvocation& invocation, const CommandArgs& args) {
  const std::string& renderer_id = args.get<std::string>("rendererId");
  if (!invocation.context.state) {
    invocation.answer.reject(kPoisonedPolicyText);
    return;
  }
  std::string transport_type = "upnp";
  {
    auto locked = invocation.context.state->lock();
    if (!locked) {
      invocation.answer.reject(kPoisonedPolicyText);
      return;
    }
    const auto& renderers = (*locked)->renderers;
    if (const auto found = renderers.find(renderer_id); found != renderers.end()) {
      transport_type = found->second.transport_type;
    }
  }
  const bool local = corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::local_native);
  nlohmann::ordered_json policy;
  policy["showFormatPicker"] = local;
  policy["hint"] = local ? kLocalHint : kNetworkHint;
  invocation.answer.resolve_json_text(policy.dump());
}

// Its row requires the device name although the answer does not depend on it.
void check_usb_driver_status(CommandInvocation& invocation, const CommandArgs&) {
  invocation.answer.resolve(nlohmann::json{{"driver_name", "Linux USB Audio Class (native)"},
                                           {"has_driver", true},
                                           {"needs_install", false},
                                           {"vendor_url", nullptr}});
}

std::uint32_t resolve_dsd_sample_rate_hz(std::uint32_t requested_hz, std::string_view stream_url,
                                         app_state_lock::AppStateLock& state) {
  if (std::find(kDsdRates.begin(), kDsdRates.end(), requested_hz) != kDsdRates.end()) return requested_hz;
  {
    auto locked = state.lock();
    const auto session_id = proxy::session_id_from_stream_url(stream_url);
    if (locked && session_id && (*locked)->proxy_sessions) {
      auto sessions = (*locked)->proxy_sessions->lock();
      if (!sessions.was_poisoned()) {
        const auto found = sessions->find(*session_id);
        const auto path = found == sessions->end() ? std::nullopt : found->second.file_path();
        if (path && dsd_demuxer::is_dsd_path_str(*path)) {
          CORVANE_LOG_INFO(kDsdPolicyCommandsTarget, "[ExclusivePlay] proxy session {} is DSD file \u2014 caller sample_rate {} ignored",
                           *session_id, requested_hz);
        }
      }
    }
  }
  CORVANE_LOG_WARN(kDsdPolicyCommandsTarget,
                   "[ExclusivePlay] DSD track sample_rate {} is not a DSD rate \u2014 defaulting DSD64 (2822400 Hz)",
                   requested_hz);
  return kDsd64Hz;
}

void get_force_pcm_for_dsd(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) {
    invocation.answer.reject(kPoisonedStateText);
    return;
  }
  bool enabled = false;
  {
    auto locked = invocation.context.state->lock();
    if (!locked) {
      invocation.answer.reject(kPoisonedStateText);
      return;
    }
    enabled = (*locked)->force_pcm_for_dsd;
  }
  invocation.answer.resolve(enabled);
}

void set_force_pcm_for_dsd(CommandInvocation& invocation, const CommandArgs& args) {
  const bool enabled = args.get<bool>("enabled");
  if (!invocation.context.state) {
    invocation.answer.reject(kPoisonedStateText);
    return;
  }
  {
    auto locked = invocation.context.state->lock();
    if (!locked) {
      invocation.answer.reject(kPoisonedStateText);
      return;
    }
    (*locked)->force_pcm_for_dsd = enabled;
    CORVANE_LOG_INFO(kDsdPolicyCommandsTarget, "[DoPControl] force_pcm_for_dsd = {}", enabled ? "true" : "false");
  }
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
