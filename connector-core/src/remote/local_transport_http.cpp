#include "remote/local_transport_http.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ipc/event_pipe.hpp"
#include "state/app_state_lock.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "logging/logging.hpp"
#include "remote/local_transport_args.hpp"
#include "transport/bridge_checks.hpp"

namespace corvane::local_transport_http {
namespace {

constexpr std::string_view kTableTarget = "corvane_connector::local_transport_http";

using nlohmann::json;

Result<std::string> required_renderer_id(const json& args) {
  auto id = json_str(args, "rendererId", "renderer_id");
  if (!id) return fail("missing rendererId");
  return std::move(*id);
}

// title, artist and album: absent is the empty string.
struct TrackText {
  std::string title;
  std::string artist;
  std::string album;
};

TrackText read_track_text(const json& args) {
  return {json_str(args, "title", "title").value_or(""), json_str(args, "artist", "artist").value_or(""),
          json_str(args, "album", "album").value_or("")};
}

// The renderer, the URI and the track's description that play_uri and set_next_uri share.
template <typename Request>
Status read_uri_track(const json& args, Request& request) {
  auto id = required_renderer_id(args);
  if (!id) return std::move(id).error();
  auto uri = json_str(args, "uri", "uri");
  if (!uri) return fail("missing uri");
  request.renderer_id = std::move(*id);
  request.uri = std::move(*uri);
  auto [title, artist, album] = read_track_text(args);
  request.title = std::move(title);
  request.artist = std::move(artist);
  request.album = std::move(album);
  request.format_id = json_u32(args, "formatId", "format_id").value_or(0);
  request.duration_secs = json_u32(args, "durationSecs", "duration_secs").value_or(0);
  request.art_url = json_str(args, "artUrl", "art_url");
  return {};
}

Result<json> null_reply(Status status) {
  if (!status) return std::move(status).error();
  return json(nullptr);
}

Result<std::vector<multizone::MultizoneRenderer>> read_multizone_renderers(const json& args) {
  std::vector<multizone::MultizoneRenderer> renderers;
  if (!args.is_object()) return renderers;
  const auto found = args.find("renderers");
  if (found == args.end()) return renderers;
  if (!found->is_array()) {
    return fail(fmt::format("invalid renderers: invalid type: {}, expected a sequence", found->type_name()));
  }
  for (const auto& item : *found) {
    auto renderer = multizone::multizone_renderer_from_json(item);
    if (!renderer) return fail(fmt::format("invalid renderers: {}", renderer.error().message));
    renderers.push_back(std::move(*renderer));
  }
  return renderers;
}

}  // namespace

bool dispatch_supports_command(std::string_view command) {
  return std::find(kTransportCommands.begin(), kTransportCommands.end(), command) != kTransportCommands.end();
}

std::string unsupported_text(std::string_view command) {
  return fmt::format("unsupported local transport command: {}", command);
}

TransportTable::TransportTable(TransportOperations operations) : operations_(std::move(operations)) {}

bool TransportTable::store_app_handle(SharedState state) {
  std::lock_guard lock(handle_mutex_);
  if (state_ || !state) return false;
  state_ = std::move(state);
  return true;
}

SharedState TransportTable::app_handle() const {
  std::lock_guard lock(handle_mutex_);
  return state_;
}

Result<json> TransportTable::dispatch(std::string_view command, const json& args) const {
  if (const SharedState state = app_handle()) {
    state->part<diagnostic_log::event_pipe::EventPipeLiveness>().record_pipe_activity(
        diagnostic_log::event_pipe::kIpcDispatchSource);
  }
  if (command == "resume") command = "play";
  return dispatch_inner(command, args);
}

Result<json> TransportTable::dispatch_inner(std::string_view command, const json& args) const {
  const SharedState state = app_handle();
  if (!state) return fail(std::string(kNotInitialized));
  CORVANE_LOG_INFO(kTableTarget, "[LocalTransport] invoke command={}", command);
  const auto& ops = operations_;

  if (command == "play" || command == "pause" || command == "stop" || command == "clear_next_uri") {
    auto id = required_renderer_id(args);
    if (!id) return std::move(id).error();
    const auto& call = command == "play"    ? ops.play
                       : command == "pause" ? ops.pause
                       : command == "stop"  ? ops.stop
                                            : ops.clear_next_uri;
    return null_reply(call(state, *id));
  }
  if (command == "seek") {
    auto id = required_renderer_id(args);
    if (!id) return std::move(id).error();
    const auto seconds = json_u32(args, "seconds", "seconds");
    if (!seconds) return fail("missing seconds");
    return null_reply(ops.seek(state, *id, *seconds));
  }
  if (command == "get_volume") {
    auto id = required_renderer_id(args);
    if (!id) return std::move(id).error();
    auto volume = ops.get_volume(state, *id);
    if (!volume) return std::move(volume).error();
    return json(*volume);
  }
  if (command == "set_volume") {
    auto id = required_renderer_id(args);
    if (!id) return std::move(id).error();
    const auto volume = json_u8(args, "volume", "volume");
    if (!volume) return fail("missing volume");
    ops.set_volume(state, *id, *volume);
    return json(nullptr);
  }
  if (command == "get_transport_info") {
    auto id = required_renderer_id(args);
    if (!id) return std::move(id).error();
    auto info = ops.get_transport_info(state, *id);
    if (!info) return std::move(info).error();
    return json(std::move(*info));
  }
  if (command == "play_uri") {
    commands::PlayUriRequest request;
    if (Status read = read_uri_track(args, request); !read) return std::move(read).error();
    request.start_seconds = json_u32(args, "startSeconds", "start_seconds");
    if (Status admitted = commands::admit_play_uri_request(state, request); !admitted) return std::move(admitted).error();
    return null_reply(ops.play_uri(state, request));
  }
  if (command == "set_next_uri") {
    commands::SetNextUriRequest request;
    if (Status read = read_uri_track(args, request); !read) return std::move(read).error();
    request.sample_rate = json_u32(args, "sampleRate", "sample_rate");
    request.bit_depth = json_u8(args, "bitDepth", "bit_depth");
    request.channel_count = json_u16(args, "channelCount", "channel_count");
    request.file_size = json_u64(args, "fileSize", "file_size");
    return null_reply(ops.set_next_uri(state, request));
  }
  if (command == "play_local_file") {
    commands::PlayLocalFileRequest request;
    auto path = json_str(args, "filePath", "file_path");
    if (!path) return fail("missing filePath");
    auto id = required_renderer_id(args);
    if (!id) return std::move(id).error();
    request.file_path = std::move(*path);
    request.renderer_id = std::move(*id);
    auto [title, artist, album] = read_track_text(args);
    request.title = std::move(title);
    request.artist = std::move(artist);
    request.album = std::move(album);
    request.duration_secs = json_u32(args, "durationSecs", "duration_secs").value_or(0);
    request.artwork_id = json_str(args, "artworkId", "artwork_id");
    request.sample_rate = json_u32(args, "sampleRate", "sample_rate");
    request.bit_depth = json_u8(args, "bitDepth", "bit_depth");
    request.channel_count = json_u16(args, "channelCount", "channel_count");
    request.file_size = json_u64(args, "fileSize", "file_size");
    return ops.play_local_file(state, request);
  }
  if (command == "multizone_play") {
    multizone::MultizonePlayRequest request;
    auto renderers = read_multizone_renderers(args);
    if (!renderers) return std::move(renderers).error();
    auto uri = json_str(args, "uri", "uri");
    if (!uri) return fail("missing uri");
    request.renderers = std::move(*renderers);
    request.uri = std::move(*uri);
    auto [title, artist, album] = read_track_text(args);
    request.title = std::move(title);
    request.artist = std::move(artist);
    request.album = std::move(album);
    request.format_id = json_u32(args, "formatId", "format_id").value_or(0);
    request.duration_secs = json_u32(args, "durationSecs", "duration_secs").value_or(0);
    request.art_url = json_str(args, "artUrl", "art_url");
    return ops.multizone_play(state, request);
  }
  if (command == "multizone_pause") return null_reply(ops.multizone_pause(state));
  if (command == "multizone_stop") return null_reply(ops.multizone_stop(state));
  return fail(unsupported_text(command));
}

InvokeEnvelope TransportTable::invoke_transport_command(std::string_view command, const json& args) const {
  if (!dispatch_supports_command(command)) {
    return {500, json{{"error", unsupported_text(command)}, {"ok", false}}};
  }
  auto outcome = dispatch(command, args);
  if (!outcome) return {500, json{{"error", outcome.error().message}, {"ok", false}}};
  return {200, json{{"ok", true}, {"result", std::move(*outcome)}}};
}

void store_local_transport_app_handle(TransportTable& table, SharedState state) {
  if (table.store_app_handle(std::move(state))) {
    CORVANE_LOG_INFO(kTableTarget, "[LocalTransport] local transport spine ready (#248)");
  }
}

InvokeEnvelope invoke_from_json_body(const TransportTable& table, std::string_view body) {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return {400, json{{"error", "invalid json"}, {"ok", false}}};
  const auto command = parsed.is_object() ? parsed.find("command") : parsed.end();
  if (!parsed.is_object() || command == parsed.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return {400, json{{"error", "missing command"}, {"ok", false}}};
  }
  const auto args = parsed.find("args");
  return table.invoke_transport_command(command->get_ref<const std::string&>(),
                                        args == parsed.end() ? json(nullptr) : *args);
}

Status check_invoke_route_arguments(local_core_adapter::LocalCoreHandle& library, std::string_view command,
                                    const json& args) {
  if (Status checked = bridge_checks::check_bridge_paths(command, args); !checked) return checked;
  const auto path = command == "play_local_file" ? json_str(args, "filePath", "file_path")
                                                 : bridge_checks::queued_library_file(command, args);
  if (!path) return {};  // the table answers "missing filePath"
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(*path, error);
  if (error) return fail(fmt::format("File not found: {}", *path));
  const auto allowed = local_library::playback_jail::file_allowed_for_library_playback(
      library, resolved, local_library::playback_jail::canonical_source_roots());
  if (!allowed) return std::move(allowed).error();
  if (!*allowed) return fail("file is outside the library sources");
  return {};
}

}  // namespace corvane::local_transport_http
