#include "renderers/upnp/avtransport_roads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "diagnostics/build_info.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "model/device_profile_table.hpp"
#include "model/renderer_profile.hpp"
#include "renderers/renderer_driver.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::avtransport_roads {
namespace {

using renderer_driver::DriverCall;

constexpr std::string_view kCommandsTarget = "corvane_connector_core::commands";
constexpr std::string_view kSeekTarget = "corvane_connector_core::seek";
constexpr int kSeekAttempts = 3;
constexpr std::chrono::milliseconds kSeekRetryWait{500};
constexpr std::chrono::milliseconds kResetSettle{300};
constexpr std::uint64_t kLatchTolerance = 2000;
constexpr std::chrono::milliseconds kFallbackPlayDelay{500};
constexpr std::chrono::milliseconds kFallbackSeekDelay{300};

Status soap_pause_loop(const DriverCall& call, const renderer::Renderer& renderer, bool stop_fallback) {
  const std::string_view action = renderer.uses_stop_for_pause ? "Stop" : "Pause";
  CORVANE_LOG_INFO(kCommandsTarget, "[pause] sending SOAP {} to {}", action, renderer.name);
  std::string last_error;
  for (int attempt = 1; attempt <= kTransitionAttempts; ++attempt) {
    const auto avt = call.records.avtransport(renderer.id);
    auto sent = renderer.uses_stop_for_pause ? avt.stop() : avt.pause();
    if (sent) {
      CORVANE_LOG_INFO(kCommandsTarget, "[pause] {} succeeded on {}", action, renderer.name);
      return {};
    }
    last_error = sent.error().message;
    CORVANE_LOG_WARN(kCommandsTarget, "[pause] {} failed on {} (attempt {}): {}", action, renderer.name, attempt, last_error);
    if (action == "Pause" && stop_fallback && attempt == 1) {
      CORVANE_LOG_INFO(kCommandsTarget, "[pause] Rygel device \u2014 falling back to SOAP Stop");
      if (auto stopped = call.records.avtransport(renderer.id).stop()) {
        CORVANE_LOG_INFO(kCommandsTarget, "[pause] Stop fallback succeeded on {}", renderer.name);
        return {};
      } else {
        CORVANE_LOG_WARN(kCommandsTarget, "[pause] Stop fallback also failed: {}", stopped.error().message);
      }
    }
    if (!soap::names_upnp_fault(last_error, "701") || attempt == kTransitionAttempts) break;
    if (!call.wire.pause(kTransitionRetryWait)) break;
  }
  if (!last_error.empty()) return fail(std::move(last_error));
  return fail(fmt::format("pause: all retries exhausted for {}", renderer.name));
}

// The maker's renderers break when stopped: their SOAP Pause is tried once and remembered, and
// where it does not work the proxy stops sending their stream instead.
Status hold_pause_road(const DriverCall& call, const renderer::Renderer& renderer) {
  const std::string& id = renderer.id;
  const auto latched = call.holds.latch_position(renderer);
  const auto works = call.holds.soap_pause_works(id);
  if (works == std::optional<bool>(true)) {
    if (call.records.avtransport(id).pause()) {
      log_pause_outcome(id, renderer.name, "paused", "soap_pause_cached");
      return {};
    }
  } else if (!works) {
    auto probed = call.records.avtransport(id).pause();
    call.holds.remember_soap_pause(id, probed.ok());
    if (probed) {
      CORVANE_LOG_INFO(kCommandsTarget, "[pause] SOAP Pause succeeded on {} (local-hold class)", renderer.name);
      log_pause_outcome(id, renderer.name, "paused", "soap_pause_probe_ok");
      return {};
    }
    CORVANE_LOG_INFO(kCommandsTarget, "[pause] local hold SOAP Pause probe failed renderer={}: {}", id,
                     probed.error().message);
  }
  return call.holds.hold_stream(renderer, latched);
}

// A renderer paused by Stop lost its place: once Play is confirmed it is sought back to the
// latched position, and sought once more when it reports a position short of it.
void seek_back(const DriverCall& call, std::uint32_t seconds) {
  const renderer::Renderer& copied = call.renderer;
  const std::uint64_t latch = std::uint64_t{seconds} * 1000;
  auto identity = call.records.record_now(copied.id);
  if (!identity) {
    if (call.records.records_poisoned()) {
      CORVANE_LOG_WARN(kCommandsTarget, "play: WiiM resume Seek skipped \u2014 state lock poisoned");
    } else {
      CORVANE_LOG_WARN(kCommandsTarget, "play: WiiM resume Seek skipped \u2014 renderer {} gone", copied.id);
    }
    return;
  }
  const auto identity_profile = renderer::device_profile_of(*identity);
  const std::string& control_url = copied.control_url;
  if (!control_url.empty()) {
    const auto outcome =
        call.resume_wait.wait_for_playing(control_url, soap::RendererIdentity{identity->name, identity_profile});
    switch (outcome.kind) {
      case soap::PlayConfirmOutcome::Kind::Confirmed:
        CORVANE_LOG_INFO(kCommandsTarget, "play: WiiM resume \u2014 PLAYING confirmed state={} ({}ms); Seek REL_TIME {}s",
                         outcome.state, outcome.elapsed_ms, seconds);
        break;
      case soap::PlayConfirmOutcome::Kind::StillTransitioning:
        CORVANE_LOG_WARN(kCommandsTarget,
                         "play: WiiM resume \u2014 play-confirm wait stuck state={} ({}ms); Seek REL_TIME {}s anyway",
                         outcome.state, outcome.elapsed_ms, seconds);
        break;
      default:
        CORVANE_LOG_WARN(kCommandsTarget,
                         "play: WiiM resume \u2014 play-confirm wait rejected state={} ({}ms); Seek REL_TIME {}s anyway",
                         outcome.state, outcome.elapsed_ms, seconds);
    }
  } else {
    CORVANE_LOG_INFO(kCommandsTarget, "play: WiiM resume \u2014 Seek REL_TIME {}s (no AVT URL for play-confirm wait)", seconds);
  }
  if (auto sought = plain_seek(call, seconds); !sought) {
    CORVANE_LOG_WARN(kCommandsTarget, "play: WiiM resume Seek to {}s failed: {}", seconds, sought.error().message);
    return;
  }
  const std::uint64_t reported = stop_for_pause::resume_seek::read_rel_time_ms(call.wire, control_url);
  if (reported + kLatchTolerance >= latch) {
    CORVANE_LOG_INFO(kCommandsTarget, "play: WiiM resume \u2014 GetPositionInfo {}ms honors latch {}ms (Seek REL_TIME {}s)",
                     reported, latch, seconds);
    return;
  }
  CORVANE_LOG_WARN(kCommandsTarget, "play: WiiM resume \u2014 GetPositionInfo {}ms < latch {}ms \u2212 2s; retry Seek once",
                   reported, latch);
  if (auto retried = plain_seek(call, seconds); !retried) {
    CORVANE_LOG_WARN(kCommandsTarget, "play: WiiM resume Seek retry to {}s failed: {}", seconds, retried.error().message);
    stop_for_pause::resume_seek::emit_resume_seek_ignored_beacon(copied.id, identity->name, identity_profile, latch,
                                                                 reported, seconds, true);
    return;
  }
  const std::uint64_t reported_again = stop_for_pause::resume_seek::read_rel_time_ms(call.wire, control_url);
  if (reported_again + kLatchTolerance < latch) {
    stop_for_pause::resume_seek::emit_resume_seek_ignored_beacon(copied.id, identity->name, identity_profile, latch,
                                                                 reported_again, seconds, true);
  } else {
    CORVANE_LOG_INFO(kCommandsTarget, "play: WiiM resume \u2014 retry GetPositionInfo {}ms honors latch {}ms", reported_again,
                     latch);
  }
}

// The renderer lost its stream (an expired signed URL, most often): the file is registered
// again and set on the renderer at the target.
Status local_file_fallback(const DriverCall& call, std::uint32_t seconds) {
  const std::string& renderer_id = call.renderer.id;
  auto fresh = call.local_files.sign_fresh_stream(renderer_id, seconds);
  if (!fresh) return std::move(fresh).error();
  if (fresh->offset_in_url) {
    // The stream would start at 0 under a Play that answers as if it were at the target: the
    // renderer keeps what it plays and the caller is told.
    const std::string message = fmt::format(fmt::runtime(kOffsetNotApplied), call.renderer.name, seconds);
    CORVANE_LOG_WARN(kSeekTarget, "[seek] {}", message);
    return fail(message);
  }
  const auto avt = call.records.avtransport(renderer_id);
  if (auto set = avt.set_av_transport_uri(fresh->stream_uri, fresh->escaped_didl); !set) {
    return fail(fmt::format("[seek] Fallback SetAVTransportURI failed: {}", set.error().message));
  }
  // From here the renderer holds the new stream, whatever the steps below find.
  call.local_files.record_last_uri(renderer_id, fresh->stream_uri, fresh->escaped_didl);
  call.wire.pause(kFallbackPlayDelay);
  if (auto played = avt.play(); !played) {
    return fail(fmt::format("[seek] Fallback Play failed: {}", played.error().message));
  }
  call.wire.pause(kFallbackSeekDelay);
  const std::string target = rel_time_target(seconds);
  if (auto sought = avt.seek_rel_time(target); !sought) {
    return fail(fmt::format("[seek] Fallback Seek failed: {}", sought.error().message));
  }
  CORVANE_LOG_INFO(kCommandsTarget, "[seek] Fallback succeeded \u2014 resumed at {} on renderer {}", target, renderer_id);
  return {};
}

}  // namespace

void log_pause_outcome(std::string_view renderer_id, std::string_view renderer_name, std::string_view outcome,
                       std::string_view detail) {
  diagnostic_log::log("info", "transport", "pause_outcome",
                      nlohmann::json{{"outcome", outcome},
                                     {"renderer_id", renderer_id},
                                     {"renderer", renderer_name},
                                     {"detail", detail}});
}

bool soap_error_is_http_500(std::string_view error) {
  const std::string lowered = ascii::lower(error);
  return lowered.find("soap error 500") != std::string::npos || lowered.find("http 500") != std::string::npos ||
         lowered.find("status: 500") != std::string::npos;
}

Status with_transition_retry(const play_wire::PlayWire& wire, const std::function<Status()>& attempt,
                             const std::function<void(int attempt_number)>& on_retry, std::string_view exhausted_text) {
  for (int n = 1; n <= kTransitionAttempts; ++n) {
    Status outcome = attempt();
    if (outcome) return {};
    if (!soap::names_upnp_fault(outcome.error().message, "701") || n == kTransitionAttempts) return outcome;
    if (on_retry) on_retry(n);
    if (!wire.pause(kTransitionRetryWait)) return outcome;
  }
  return fail(std::string(exhausted_text));
}

bool in_stop_fallback_class(std::string_view control_url, const device_profile::DeviceProfile& profile) {
  return control_url.find("Rygel") != std::string_view::npos ||
         profile.has(device_profile::DeviceFlag::is_gstreamer_renderer) ||
         profile.has(device_profile::DeviceFlag::is_quentra);
}

std::string rel_time_target(std::uint32_t seconds) {
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

Status refuse_offset_reset(const renderer::Renderer& record, std::uint32_t seconds) {
  if (!record.last_uri || record.last_uri->empty()) return fail("Seek failed and no last URI for offset reset");
  // Setting the URI again with "start=" would restart the track at 0 on every stream server
  // of ours: none of them reads the parameter. The caller is told instead.
  const std::string message = fmt::format(fmt::runtime(kOffsetNotApplied), record.name, seconds);
  CORVANE_LOG_WARN(kSeekTarget, "[seek] {}", message);
  return fail(message);
}

Status seek_rel_time(const play_wire::PlayWire& wire, const renderer::Renderer& record, std::uint32_t seconds) {
  if (renderer::device_profile_of(record).has(device_profile::DeviceFlag::breaks_on_stop_before_set)) {
    return refuse_offset_reset(record, seconds);
  }
  const std::string target = rel_time_target(seconds);
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kSeekAttempts; ++attempt) {
    auto sought = wire.avtransport(record.control_url).seek_rel_time(target);
    if (sought) return {};
    last_error = sought.error().message;
    CORVANE_LOG_WARN(kSeekTarget, "[seek] UPnP Seek failed (attempt {}): {}", attempt, *last_error);
    if (soap_error_is_http_500(*last_error) || attempt == kSeekAttempts) break;
    if (!wire.pause(kSeekRetryWait)) break;
  }
  if (last_error && soap_error_is_http_500(*last_error)) {
    CORVANE_LOG_WARN(kSeekTarget, "[seek] SOAP Seek rejected ({}) \u2014 re-set URI with offset {}s", *last_error, seconds);
    return refuse_offset_reset(record, seconds);
  }
  return fail(last_error.value_or("Seek failed"));
}

Status send_play(renderer_driver::RendererRecords& records, const play_wire::PlayWire& wire,
                 std::string_view renderer_id, bool log_retries) {
  return with_transition_retry(
      wire,
      [&]() -> Status {
        auto played = records.avtransport(renderer_id).play();
        if (!played) return std::move(played).error();
        return {};
      },
      [log_retries](int attempt) {
        if (log_retries) CORVANE_LOG_WARN(kCommandsTarget, "play: UPnP 701 on attempt {} \u2014 retrying in 1s", attempt);
      },
      "play: all retries exhausted");
}

Status pause(const DriverCall& call) {
  // The record as it stands now, not the command's copy: the pause's own bookkeeping ran since.
  auto renderer = call.records.record_now(call.renderer.id);
  if (!renderer) return std::move(renderer).error();
  const auto profile = renderer::device_profile_of(*renderer);
  if (profile.has(device_profile::DeviceFlag::breaks_on_stop_before_set)) return hold_pause_road(call, *renderer);
  return soap_pause_loop(call, *renderer, in_stop_fallback_class(renderer->control_url, profile));
}

Status resume(const DriverCall& call) {
  const renderer::Renderer& renderer = call.renderer;
  std::optional<std::uint32_t> seek_seconds;
  if (renderer.uses_stop_for_pause) {
    if (const auto latched = call.holds.take_latched_position_ms(renderer.id); latched && *latched >= 1000) {
      seek_seconds = static_cast<std::uint32_t>(*latched / 1000);
    }
    // Stopped, the renderer dropped its URI: it is set again before Play.
    if (renderer.last_uri) {
      CORVANE_LOG_INFO(kCommandsTarget, "play: WiiM resume \u2014 re-sending SetAVTransportURI before Play");
      if (auto set = call.records.avtransport(renderer.id)
                         .set_av_transport_uri(*renderer.last_uri, renderer.last_uri_metadata.value_or(""));
          !set) {
        return fail(fmt::format("WiiM resume SetAVTransportURI failed: {}", set.error().message));
      }
      call.wire.pause(kResetSettle);
    }
  }
  if (auto played = send_play(call.records, call.wire, renderer.id, true); !played) return played;
  if (seek_seconds) seek_back(call, *seek_seconds);
  return {};
}

Status plain_seek(const DriverCall& call, std::uint32_t seconds) {
  auto record = call.records.record_now(call.renderer.id);
  if (!record) return std::move(record).error();
  const Status sought = seek_rel_time(call.wire, *record, seconds);
  if (sought) call.records.keep_stream_renderer_ip(call.renderer.id, call.renderer.ip);
  return sought;
}

Status seek(const DriverCall& call, std::uint32_t seconds) {
  const Status sought = plain_seek(call, seconds);
  if (sought) return {};
  CORVANE_LOG_WARN(kCommandsTarget, "[seek] UPnP seek/offset path failed: {} \u2014 checking for local file fallback",
                   sought.error().message);
  return local_file_fallback(call, seconds);
}

}  // namespace corvane::avtransport_roads

namespace corvane::stop_for_pause::resume_seek {

std::uint64_t read_rel_time_ms(const play_wire::PlayWire& wire, const std::optional<std::string>& control_url) {
  if (!control_url || control_url->empty()) return 0;
  const auto position = wire.position_info(*control_url);
  return position ? position->rel_time_ms : 0;
}

void emit_resume_seek_ignored_beacon(std::string_view renderer_id, std::string_view renderer_name,
                                     const device_profile::DeviceProfile& profile, std::uint64_t latched_ms, std::uint64_t reported_ms, std::uint32_t seek_seconds,
                                     bool retried) {
  nlohmann::json data = nlohmann::json::object();
  data["event"] = "resume_seek_ignored";
  data["renderer_id"] = std::string(renderer_id);
  data["latched_ms"] = latched_ms;
  data["reported_ms"] = reported_ms;
  data["seek_seconds"] = seek_seconds;
  data["retried"] = retried;
  data["ctx"] = build_info::fleet_beacon_context();
  if (const auto fixture = device_profile::stream_rejected_fixture_by_name_of(profile);
      fixture && fixture->snapshot_id) {
    data["snapshot_id"] = std::string(*fixture->snapshot_id);
  }
  CORVANE_LOG_WARN("corvane_connector_core::stop_for_pause::resume_seek",
                   "[{}] renderer={} latched_ms={} reported_ms={} seek_seconds={} retried={}", "resume_seek_ignored",
                   renderer_name, latched_ms, reported_ms, seek_seconds, retried);
  diagnostic_log::log("info", "transport", "resume_seek_ignored", data);
}

}  // namespace corvane::stop_for_pause::resume_seek
