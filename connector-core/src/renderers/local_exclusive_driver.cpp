// The computer's own exclusive output: the program's exclusive player does the work.

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "renderers/renderer_driver.hpp"
#include "state/listening_evidence.hpp"

namespace corvane::renderer_driver {
namespace {

constexpr std::string_view kLocalExclusiveDriverTarget = "corvane_connector_core::commands";

// A step the exclusive player took is at once the listening evidence of the active renderer;
// a refused step reports nothing.
Status report_on_success(const DriverCall& call, Status done, std::string_view state) {
  if (!done) return done;
  if (const auto active = call.evidence.active_renderer_id()) call.evidence.on_transport_state(*active, state);
  return done;
}

// The program's exclusive player, or the "not available yet" answer of a program without one.
Result<ExclusivePlayer*> exclusive_player_of(const DriverCall& call) {
  if (call.exclusive) return call.exclusive;
  return fail(std::string(kExclusivePlayerUnavailable));
}

// The exclusive output plays at the level the computer's own volume sets.
class LocalExclusiveVolume final : public VolumeDriver {
 public:
  std::optional<std::string> set_refusal(const renderer::Renderer& renderer) const override {
    return fmt::format("Volume control is not available for local output device '{}'", renderer.name);
  }
  // The read gate never asks for it; what a record without a volume road answers.
  Result<std::uint8_t> get_volume(const VolumeCall& call) const override {
    return fail(fmt::format("No volume path for renderer {}", call.renderer.id));
  }
  Status set_volume(const VolumeCall& call, std::uint8_t) const override { return fail(*set_refusal(call.renderer)); }
};

const LocalExclusiveVolume kLocalExclusiveVolume;

class LocalExclusiveDriver final : public RendererDriver {
 public:
  std::string_view name() const override { return "local exclusive output"; }

  Status stop(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kLocalExclusiveDriverTarget, "stop: local-native exclusive stop \u2192 {}", call.renderer.name);
    const auto output = exclusive_player_of(call);
    if (!output) return output.error();
    return report_on_success(call, (*output)->exclusive_stop(), "STOPPED");
  }

  Status pause(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kLocalExclusiveDriverTarget, "pause: local-native exclusive pause \u2192 {}", call.renderer.name);
    const auto output = exclusive_player_of(call);
    if (!output) return output.error();
    return report_on_success(call, (*output)->exclusive_pause(), "PAUSED_PLAYBACK");
  }

  Status resume(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kLocalExclusiveDriverTarget, "play: local-native exclusive resume \u2192 {}", call.renderer.name);
    const auto output = exclusive_player_of(call);
    if (!output) return output.error();
    return report_on_success(call, (*output)->exclusive_resume(), "PLAYING");
  }

  Status seek(const DriverCall& call, std::uint32_t seconds) const override {
    CORVANE_LOG_INFO(kLocalExclusiveDriverTarget,
                     "[seek] local-native exclusive \u2014 UPnP seek not used for '{}' ({}s ignored)", call.renderer.name,
                     seconds);
    return fail(std::string(kLocalNativeSeekRefused));
  }

  // The exclusive player reports its own position; the transport monitor never watched it.
  bool rearms_monitor_after_resume() const override { return false; }

  PlayRoad play_road() const override { return PlayRoad::exclusive_output; }

  const VolumeDriver& volume() const override { return kLocalExclusiveVolume; }
};

const LocalExclusiveDriver kLocalExclusiveDriver;

}  // namespace

const RendererDriver& local_exclusive_driver() { return kLocalExclusiveDriver; }

}  // namespace corvane::renderer_driver
