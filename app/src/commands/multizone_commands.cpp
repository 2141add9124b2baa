// Group playback and the last playback session.
#include <nlohmann/json.hpp>

#include "advance/last_playback_session.hpp"
#include "advance/multizone_play.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "playback/playback_areas.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::commands {
namespace {

// Commands after which a renderer no longer plays the group's stream in step with the others.
constexpr std::array<std::string_view, 8> kMemberTransportCommands = {
    "play_uri", "play_local_file", "set_uri", "set_next_uri", "seek", "stop", "pause", "play"};

}  // namespace

Result<std::any> decode_multizone_renderers_arg(const nlohmann::json& value) {
  if (!value.is_array()) return Error("invalid type: expected a sequence");
  std::vector<multizone::MultizoneRenderer> renderers;
  for (const auto& item : value) {
    auto renderer = multizone::multizone_renderer_from_json(item);
    if (!renderer) return std::move(renderer).error();
    renderers.push_back(std::move(*renderer));
  }
  return std::any(std::move(renderers));
}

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

void multizone_play(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto transport = invocation.context.transport;
  auto playback = invocation.context.playback;
  if (!state || !transport || !playback) return invocation.answer.reject(kNoStateText);
  multizone::MultizonePlayRequest request{
      .renderers = args.get<std::vector<multizone::MultizoneRenderer>>("renderers"),
      .uri = args.get<std::string>("uri"),
      .title = args.get<std::string>("title"),
      .artist = args.get<std::string>("artist"),
      .album = args.get<std::string>("album"),
      .format_id = args.get<std::uint32_t>("formatId"),
      .duration_secs = args.get<std::uint32_t>("durationSecs"),
      .art_url = args.find<std::string>("artUrl")};
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "multizone-play", [state, transport, playback, request = std::move(request),
                                                 answer = invocation.answer] {
    auto wire = multizone::GroupWire::real_through_proxy_of(state, playback->control_url_network());
    auto results = multizone::multizone_play(*transport, state, request, wire, multizone::orchestration_timing());
    if (!results) return answer.reject(results.error().message);
    answer.resolve_json_text(multizone::to_json(*results).dump());
  });
}

void multizone_pause(CommandInvocation& invocation, const CommandArgs&) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  answer_status(invocation.answer, multizone::multizone_pause(state));
}

void multizone_stop(CommandInvocation& invocation, const CommandArgs&) {
  auto state = invocation.context.state;
  auto playback = invocation.context.playback;
  if (!state || !playback) return invocation.answer.reject(kNoStateText);
  run_on_own_thread(invocation.context.command_threads, "multizone-stop", [state, playback, answer = invocation.answer] {
    const auto wire = multizone::GroupWire::real(playback->control_url_network(), renderer_clients::renderer_clients_of(*state));
    answer_status(answer, multizone::multizone_stop(state, wire));
  });
}

void persist_last_playback_session(CommandInvocation& invocation, const CommandArgs& args) {
  const auto recorder = invocation.context.app
                            ? invocation.context.app->state<last_playback_session::SessionRecorder>()
                            : nullptr;
  if (!recorder) return invocation.answer.reject("state not managed: SessionRecorder");
  recorder->persist(args.get<std::string>("zoneId"), args.get<std::string>("zoneName"), args.find<std::string>("zoneType"),
                    args.find<std::uint8_t>("volume"));
  invocation.answer.resolve(nullptr);
}

void get_last_playback_session(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  const auto record = last_playback_session::load(invocation.context.state->device_dir());
  if (!record) return invocation.answer.resolve(nullptr);
  invocation.answer.resolve_json_text(last_playback_session::to_text(*record, /*pretty=*/false));
}

}  // namespace corvane::app::commands
