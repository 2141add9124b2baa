// Group playback and the last playback session.
#include <nlohmann/json.hpp>

#include "advance/last_playback_session.hpp"
#include "advance/multizone_play.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app::commands {
namespace {

Result<std::vector<multizone::MultizoneRenderer>> read_renderers(const CommandInvocation& invocation) {
  auto value = required_arg<nlohmann::json>(invocation, "renderers");
  if (!value) return std::move(value).error();
  if (!value->is_array()) return Error(invalid_args_text("renderers", invocation.name, "invalid type: expected a sequence"));
  std::vector<multizone::MultizoneRenderer> renderers;
  for (const auto& item : *value) {
    auto renderer = multizone::multizone_renderer_from_json(item);
    if (!renderer) return Error(invalid_args_text("renderers", invocation.name, renderer.error().message));
    renderers.push_back(std::move(*renderer));
  }
  return renderers;
}

// Commands after which a renderer no longer plays the group's stream in step with the others.
constexpr std::array<std::string_view, 8> kMemberTransportCommands = {
    "play_uri", "play_local_file", "set_uri", "set_next_uri", "seek", "stop", "pause", "play"};

}  // namespace

void note_transport_command_for_group(const CommandInvocation& invocation) {
  if (!invocation.context.state) return;
  if (std::find(kMemberTransportCommands.begin(), kMemberTransportCommands.end(), invocation.name) ==
      kMemberTransportCommands.end()) {
    return;
  }
  const auto id = invocation.args.find("rendererId");
  if (id == invocation.args.end() || !id->is_string()) return;
  multizone::note_member_transport_command(invocation.context.state, id->get<std::string>());
}

void multizone_play(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  multizone::MultizonePlayRequest request;
  auto renderers = read_renderers(invocation);
  if (!renderers) return invocation.answer.reject(renderers.error().message);
  request.renderers = std::move(*renderers);
  ArgReader args(invocation);
  args.required("uri", request.uri)
      .required("title", request.title)
      .required("artist", request.artist)
      .required("album", request.album)
      .required("formatId", request.format_id)
      .required("durationSecs", request.duration_secs)
      .optional("artUrl", request.art_url);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "multizone-play", [state, request = std::move(request), answer = invocation.answer] {
    auto wire = multizone::GroupWire::real_through_proxy_of(state);
    auto results = multizone::multizone_play(state, request, wire, multizone::orchestration_timing());
    if (!results) return answer.reject(results.error().message);
    answer.resolve_json_text(multizone::to_json(*results).dump());
  });
}

void multizone_pause(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  answer_status(invocation.answer, multizone::multizone_pause(state));
}

void multizone_stop(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  run_on_own_thread(invocation.context.command_threads, "multizone-stop", [state, answer = invocation.answer] {
    answer_status(answer, multizone::multizone_stop(state));
  });
}

void persist_last_playback_session(CommandInvocation& invocation) {
  std::string zone_id;
  std::string zone_name;
  std::optional<std::string> zone_type;
  std::optional<std::uint8_t> volume;
  ArgReader args(invocation);
  args.required("zoneId", zone_id).required("zoneName", zone_name).optional("zoneType", zone_type).optional("volume", volume);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  const auto recorder = invocation.context.app
                            ? invocation.context.app->state<last_playback_session::SessionRecorder>()
                            : nullptr;
  if (!recorder) return invocation.answer.reject("state not managed: SessionRecorder");
  recorder->persist(zone_id, zone_name, zone_type, volume);
  invocation.answer.resolve(nullptr);
}

void get_last_playback_session(CommandInvocation& invocation) {
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  const auto record = last_playback_session::load(invocation.context.state->device_dir());
  if (!record) return invocation.answer.resolve(nullptr);
  invocation.answer.resolve_json_text(last_playback_session::to_text(*record, /*pretty=*/false));
}

}  // namespace corvane::app::commands
