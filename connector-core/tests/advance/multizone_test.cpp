#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "advance/multizone.hpp"
#include "advance/multizone_play.hpp"
#include "model/device_profile_table.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::multizone {
// Failures show the result, not its bytes.
void PrintTo(const MultizoneResult& result, std::ostream* out) {
  *out << to_json(result).dump();
}
}  // namespace corvane::multizone

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<app_state_lock::AppStateLock> make_state() {
  return std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
}

renderer::Renderer upnp(std::string id, std::string ip, std::string name) {
  renderer::Renderer r;
  r.id = std::move(id);
  r.ip = std::move(ip);
  r.name = std::move(name);
  r.control_url = "http://" + r.ip + "/avt";
  return r;
}

void put_renderer(app_state_lock::AppStateLock& state, const renderer::Renderer& r) {
  state.lock().value()->renderers.insert_or_assign(r.id, r);
}

// Records every action with the moment it was sent; Play may take a while to answer.
struct Recorder {
  std::mutex mutex;
  struct Sent {
    std::string where;
    std::string action;
    Clock::time_point at;
  };
  std::vector<Sent> sent;
  std::chrono::milliseconds play_answer_time{0};
  std::chrono::milliseconds setup_answer_time{0};
  std::set<std::string> failing_setups;
  // GetTransportInfo answers by control URL (STOPPED when none is set); Stop rests a renderer.
  std::map<std::string, std::string> transport_states;
  // Renderers whose position never moves; the others' moves on every read.
  std::set<std::string> frozen;
  std::map<std::string, std::uint64_t> positions;
  // When the stream's data reached each address, as the proxy would report it: by stream URL
  // and address, else by address for any stream.
  std::map<std::pair<std::string, std::string>, Clock::time_point> stream_deliveries;
  std::map<std::string, Clock::time_point> deliveries;
  // What the proxy's fetch of the stream's origin came to, answer by answer (the last one stays).
  std::vector<proxy::OriginFetch> origin_answers;
  std::atomic<int> sleeps{0};
  // What each BluOS member was handed; a player whose address is among the failing setups
  // refuses it.
  std::vector<bluesound::PlayRequest> bluos_requests;

  multizone::GroupWire wire() {
    multizone::GroupWire wire;
    wire.ensure_avt_url = [](const multizone::SharedState& state, const std::string& id) -> Result<std::string> {
      auto locked = state->lock();
      auto found = multizone::find_renderer(locked.value()->renderers, id);
      if (!found) return fail("Renderer " + id + " not found");
      return found->second.control_url;
    };
    wire.renderer_avt_action = [this](const multizone::SharedState&, const std::string& id, std::string_view action,
                                      std::string_view) -> Result<std::string> {
      record(id, action);
      std::this_thread::sleep_for(setup_answer_time);
      if (failing_setups.contains(id)) return fail("connection refused");
      return std::string();
    };
    wire.avt_action = [this](const std::string& url, std::string_view action, std::string_view) -> Result<std::string> {
      record(url, action);
      if (action == "Play") std::this_thread::sleep_for(play_answer_time);
      std::lock_guard lock(mutex);
      if (action == "Stop") transport_states[url] = "STOPPED";
      if (action == "GetTransportInfo") {
        const auto found = transport_states.find(url);
        return "<CurrentTransportState>" + (found == transport_states.end() ? std::string("STOPPED") : found->second) +
               "</CurrentTransportState>";
      }
      return std::string();
    };
    wire.bluos_play = [this](const bluesound::PlayRequest& request, bool repeat) -> Status {
      record(request.ip, repeat ? "BluOS Play repeat" : "BluOS Play");
      std::lock_guard lock(mutex);
      bluos_requests.push_back(request);
      if (failing_setups.contains(request.ip)) return fail("Bluesound Play failed: connection refused");
      return {};
    };
    wire.bluos_stop = [this](const std::string& ip) -> Status {
      record(ip, "BluOS Stop");
      return {};
    };
    wire.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    wire.sync.save_profiles = [](const state::DeviceSyncProfiles&) -> Status { return {}; };
    wire.sync.read_position = [this](const sync::SyncTarget& t) -> Result<sync::DevicePosition> {
      std::lock_guard lock(mutex);
      auto& position = positions[t.renderer_id];
      if (!frozen.contains(t.renderer_id)) position += 1000;
      return sync::DevicePosition{t.renderer_id, t.name, t.transport_type, position, ""};
    };
    wire.first_data = [this](const std::string& url, const std::string& ip) -> std::optional<Clock::time_point> {
      std::lock_guard lock(mutex);
      if (const auto to_stream = stream_deliveries.find({url, ip}); to_stream != stream_deliveries.end()) {
        return to_stream->second;
      }
      const auto found = deliveries.find(ip);
      if (found == deliveries.end()) return std::nullopt;
      return found->second;
    };
    wire.origin_fetch = [this](const std::string&) -> std::optional<multizone::OriginOutcome> {
      std::lock_guard lock(mutex);
      if (origin_answers.empty()) return std::nullopt;
      auto answer = origin_answers.front();
      if (origin_answers.size() > 1) origin_answers.erase(origin_answers.begin());
      return multizone::OriginOutcome{"http://192.0.2.7:9/dead.flac", answer};
    };
    return wire;
  }
  void record(std::string where, std::string_view action) {
    std::lock_guard lock(mutex);
    sent.push_back({std::move(where), std::string(action), Clock::now()});
  }
  std::vector<Sent> actions(std::string_view action) {
    std::lock_guard lock(mutex);
    std::vector<Sent> found;
    for (const auto& s : sent) {
      if (s.action == action) found.push_back(s);
    }
    return found;
  }
};

TEST(MultizoneRecords, results_and_renderers_keep_their_wire_form) {
  EXPECT_EQ(multizone::to_json(multizone::MultizoneResult{"r1", true, std::nullopt}).dump(),
            R"({"renderer_id":"r1","success":true,"error":null})");
  EXPECT_EQ(multizone::to_json(multizone::MultizoneResult{"r2", false, "Play failed"}).dump(),
            R"({"renderer_id":"r2","success":false,"error":"Play failed"})");
  auto parsed = multizone::multizone_renderer_from_json(nlohmann::json::parse(R"({"renderer_id":"x","volume":null,"other":1})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->renderer_id, "x");
  EXPECT_FALSE(parsed->volume);
  parsed = multizone::multizone_renderer_from_json(nlohmann::json::parse(R"(["y", 40])"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->volume, 40u);
  EXPECT_FALSE(multizone::multizone_renderer_from_json(nlohmann::json::parse(R"({"volume":3})")));
}

TEST(MultizoneTargets, unknown_ids_fall_back_to_the_address_their_last_four_parts_spell) {
  auto state = make_state();
  put_renderer(*state, upnp("uuid:kitchen", "192.168.1.20", "Kitchen"));
  const auto targets = multizone::build_sync_targets(
      state, {{"uuid:kitchen", std::nullopt}, {"upnp-192-168-1-20", std::nullopt}, {"a-b-c-d", std::nullopt},
              {"gone-10-0-0-9", std::nullopt}});
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[1].renderer_id, "uuid:kitchen");  // the matched record's own id
  EXPECT_EQ((*targets)[1].name, "Kitchen");
}

TEST(MultizoneStart, staggered_plays_leave_at_their_deadlines_however_slow_each_answer_is) {
  auto state = make_state();
  for (const auto& [id, ip] : {std::pair{"a", "10.0.0.1"}, std::pair{"b", "10.0.0.2"}, std::pair{"c", "10.0.0.3"}}) {
    put_renderer(*state, upnp(id, ip, id));
  }
  Recorder recorder;
  recorder.play_answer_time = 150ms;
  const auto wire = recorder.wire();
  std::vector<sync::PlayScheduleEntry> schedule;
  for (const auto& [id, delay] : {std::pair{"a", 0}, std::pair{"b", 100}, std::pair{"c", 200}}) {
    schedule.push_back({multizone::sync_target_of(upnp(id, "10.0.0.1", id)), static_cast<std::uint64_t>(delay)});
  }
  const auto results = multizone::multizone_staggered_play(schedule, state, {"http://s", "T", "", "", {}, 6, 10}, wire);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) EXPECT_TRUE(result.success) << result.renderer_id;
  const auto plays = recorder.actions("Play");
  ASSERT_EQ(plays.size(), 3u);
  const auto spacing = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(plays[i].at - plays[0].at).count();
  };
  // Awaiting each answer before the next delay would put them 250 and 500 ms apart.
  EXPECT_NEAR(spacing(1), 100, 40);
  EXPECT_NEAR(spacing(2), 200, 40);
}

TEST(MultizoneStart, setup_failures_come_first_with_their_members_id_and_are_not_played) {
  auto state = make_state();
  put_renderer(*state, upnp("a", "10.0.0.1", "A"));
  put_renderer(*state, upnp("b", "10.0.0.2", "B"));
  Recorder recorder;
  recorder.failing_setups = {"a"};
  const auto results = multizone::multizone_simultaneous_play(
      state,
      {multizone::sync_target_of(upnp("a", "10.0.0.1", "A")), multizone::sync_target_of(upnp("b", "10.0.0.2", "B"))},
      {"http://s", "T", "", "", {}, 6, 10}, false, recorder.wire());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].renderer_id, "a");
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(results[0].error, "SetAVTransportURI failed for 'A': connection refused");
  EXPECT_EQ(results[1], (multizone::MultizoneResult{"b", true, std::nullopt}));
  EXPECT_EQ(recorder.actions("Play").size(), 1u);
  // The setup records what the renderer was given.
  EXPECT_EQ(state->lock().value()->renderers.at("b").last_uri, "http://s");

  // The staggered start names its failed members the same way.
  Recorder staggered;
  staggered.failing_setups = {"b"};
  const auto started = multizone::multizone_staggered_play(
      {{multizone::sync_target_of(upnp("a", "10.0.0.1", "A")), 0}, {multizone::sync_target_of(upnp("b", "10.0.0.2", "B")), 50}},
      state, {"http://s", "T", "", "", {}, 6, 10}, staggered.wire());
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (multizone::MultizoneResult{"b", false, "SetAVTransportURI failed for 'B': connection refused"}));
  EXPECT_EQ(started[1], (multizone::MultizoneResult{"a", true, std::nullopt}));
}

// A BluOS member is handed the stream and started by one request, with the repeat flag the start
// asks for, which leaves with the UPnP members' Plays once they are prepared (sent before, it would
// start the preparation's length ahead of them); its result comes after theirs, a refusal in the
// client's words. On the staggered start it is handed the track at
// its delay with repeat off, and the group stop reaches it by its address.
TEST(MultizoneStart, bluos_members_are_handed_the_track_in_one_request_and_stopped_by_address) {
  auto state = make_state();
  put_renderer(*state, upnp("a", "10.0.0.1", "A"));
  const sync::SyncTarget den{"bluesound-10-0-0-8", "Den", "bluesound", "", "10.0.0.8"};
  const sync::SyncTarget hall{"bluesound-10-0-0-9", "Hall", "bluesound", "", "10.0.0.9"};
  const multizone::TrackDescriptor track{"http://s", "Song", "Band", "Record", std::string("http://art"), 6, 10};
  for (const bool repeat : {true, false}) {
    SCOPED_TRACE(repeat);
    Recorder recorder;
    recorder.failing_setups = {"10.0.0.9"};
    recorder.setup_answer_time = 600ms;
    const auto results = multizone::multizone_simultaneous_play(
        state, {den, multizone::sync_target_of(upnp("a", "10.0.0.1", "A")), hall}, track, repeat, recorder.wire());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], (multizone::MultizoneResult{"a", true, std::nullopt}));
    EXPECT_EQ(results[1], (multizone::MultizoneResult{den.renderer_id, true, std::nullopt}));
    EXPECT_EQ(results[2],
              (multizone::MultizoneResult{hall.renderer_id, false, "Bluesound Play failed: connection refused"}));
    const auto bluos_plays = recorder.actions(repeat ? "BluOS Play repeat" : "BluOS Play");
    ASSERT_EQ(bluos_plays.size(), 2u);
    const auto setups = recorder.actions("SetAVTransportURI");
    ASSERT_EQ(setups.size(), 1u);
    for (const auto& play : bluos_plays) EXPECT_GE(play.at - setups[0].at, 600ms);
  }

  Recorder staggered;
  const auto before = Clock::now();
  const auto started = multizone::multizone_staggered_play(
      {{multizone::sync_target_of(upnp("a", "10.0.0.1", "A")), 0}, {den, 120}}, state, track, staggered.wire());
  EXPECT_EQ(started, (std::vector<multizone::MultizoneResult>{{"a", true, std::nullopt},
                                                              {den.renderer_id, true, std::nullopt}}));
  const auto plays = staggered.actions("Play");
  const auto bluos_plays = staggered.actions("BluOS Play");
  ASSERT_EQ(plays.size(), 1u);
  ASSERT_EQ(bluos_plays.size(), 1u);
  EXPECT_TRUE(staggered.actions("BluOS Play repeat").empty());
  EXPECT_GE(bluos_plays[0].at - before, 120ms);
  ASSERT_EQ(staggered.bluos_requests.size(), 1u);
  const auto& handed = staggered.bluos_requests[0];
  EXPECT_EQ(std::tie(handed.ip, handed.url, handed.title, handed.artist, handed.album, handed.image_url),
            std::tie(den.ip, track.stream_url, track.title, track.artist, track.album, track.art_url));

  Recorder stopping;
  multizone::stop_all_renderers({den, multizone::sync_target_of(upnp("a", "10.0.0.1", "A"))}, stopping.wire());
  const auto stops = stopping.actions("BluOS Stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].where, den.ip);
  EXPECT_EQ(stopping.actions("Stop").size(), 1u);
}

TEST(MultizonePlay, empty_groups_and_empty_stream_urls_fail_at_once) {
  auto state = make_state();
  Recorder recorder;
  multizone::MultizonePlayRequest request;
  request.uri = "https://cdn/t.flac";
  auto answer = multizone::orchestrate_multizone_play(state->transport(), state, request.uri, std::nullopt, request, recorder.wire());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, multizone::kNoRenderers);
  request.renderers = {{"a", std::nullopt}};
  answer = multizone::orchestrate_multizone_play(state->transport(), state, "", std::nullopt, request, recorder.wire());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, multizone::kNoGroupStream);
  EXPECT_TRUE(recorder.actions("SetAVTransportURI").empty());
}

TEST(MultizonePlay, stored_offsets_start_the_group_staggered_and_stop_reaches_only_its_members) {
  auto state = make_state();
  put_renderer(*state, upnp("a", "10.0.0.1", "A"));
  put_renderer(*state, upnp("b", "10.0.0.2", "B"));
  put_renderer(*state, upnp("other", "10.0.0.3", "Other"));
  {
    auto profiles = state->lock().value()->sync_profiles;
    profiles->profiles.profiles["a"].offset_ms = 0;
    profiles->profiles.profiles["b"].offset_ms = 120;
  }
  Recorder recorder;
  multizone::MultizonePlayRequest request;
  request.uri = "http://s";
  request.renderers = {{"a", std::nullopt}, {"b", std::nullopt}};
  request.duration_secs = 200;
  const auto results = multizone::orchestrate_multizone_play(state->transport(), state, "http://s", std::nullopt, request, recorder.wire());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].renderer_id, "b");  // the slower one first
  EXPECT_TRUE(recorder.actions("Stop").empty());  // no measurement on this road
  EXPECT_TRUE(state->lock().value()->drift_monitor_cancel.has_value());

  // A transport command to a member ends the drift monitor; to another renderer it does not.
  multizone::note_member_transport_command(state, "other");
  EXPECT_TRUE(state->lock().value()->drift_monitor_cancel.has_value());
  multizone::note_member_transport_command(state, "b");
  EXPECT_FALSE(state->lock().value()->drift_monitor_cancel.has_value());

  ASSERT_TRUE(multizone::multizone_stop(state, recorder.wire()));
  std::set<std::string> stopped;
  for (const auto& stop : recorder.actions("Stop")) stopped.insert(stop.where);
  EXPECT_EQ(stopped, (std::set<std::string>{"http://10.0.0.1/avt", "http://10.0.0.2/avt"}));
}

std::shared_ptr<app_state_lock::AppStateLock> state_with_stored_offsets(std::initializer_list<std::pair<std::string, std::uint64_t>> offsets) {
  auto state = make_state();
  int n = 1;
  for (const auto& [id, offset] : offsets) {
    put_renderer(*state, upnp(id, "10.0.0." + std::to_string(n++), id));
    state->lock().value()->sync_profiles->profiles.profiles[id].offset_ms = offset;
  }
  return state;
}

multizone::MultizonePlayRequest group_request(std::initializer_list<std::string> ids) {
  multizone::MultizonePlayRequest request;
  request.uri = "http://s";
  for (const auto& id : ids) request.renderers.push_back({id, std::nullopt});
  request.duration_secs = 200;
  return request;
}

// Members fetch what they are handed. Whether the group's URL goes to them as it is (no proxy
// port, or no address for the first member) or through the proxy, it is admitted as a single
// play's URL first: one refused is handed to no member and registered with no proxy, and one
// admitted is handed on as admitted.
TEST(MultizonePlay, a_url_the_page_check_refuses_is_handed_to_no_member_proxied_or_not) {
  const struct {
    const char* road;
    std::uint16_t proxy_port;
    std::string member;
    std::string handed;  // what the members get of "hTtPs://cdn.example/t.flac"
  } roads[] = {{"no proxy port", 0, "a", "https://cdn.example/t.flac"},
               {"no address for the first member", 8888, "upnp-10-0-0-1", "https://cdn.example/t.flac"},
               {"through the proxy", 8888, "a", "http://10.0.0.50:8888/stream/group"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    for (const std::string uri : {"http://127.0.0.1:9/t.flac", "hTtP://[::1]:9/t.flac", "http:/0.0.0.0:9/t.flac",
                                  "http://169.254.10.1/t.flac", "file:///etc/passwd", "hTtPs://cdn.example/t.flac"}) {
      SCOPED_TRACE(uri);
      auto state = make_state();
      put_renderer(*state, upnp("a", "10.0.0.1", "A"));
      state->lock().value()->proxy_port = road.proxy_port;
      Recorder recorder;
      auto wire = recorder.wire();
      int registered = 0;
      wire.register_group_stream = [&](auto&, std::string_view, std::string_view, std::uint16_t) {
        ++registered;
        return std::string("http://10.0.0.50:8888/stream/group");
      };
      auto request = group_request({road.member});
      request.uri = uri;
      multizone::OrchestrationTiming timing;
      timing.ticks = {100ms, 20ms};
      const auto answer = multizone::multizone_play(state->transport(), state, request, wire, timing);
      if (uri.ends_with("cdn.example/t.flac")) {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(state->lock().value()->renderers.at("a").last_uri, road.handed);
        continue;
      }
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().message.starts_with("unsupported URI")) << answer.error().message;
      EXPECT_TRUE(recorder.actions("SetAVTransportURI").empty());
      EXPECT_EQ(registered, 0);
    }
  }
}

// A member that plays starts a new URI the moment it is set, ahead of its Play: on every start
// road it is stopped, and seen stopped, before its SetAVTransportURI.
// The group's volume kick holds back the volume monitors as a slider's set does; a group
// started without member volumes holds nothing back.
TEST(MultizonePlay, a_member_volume_kick_holds_back_the_volume_monitors) {
  for (const bool with_volume : {false, true}) {
    auto state = make_state();
    put_renderer(*state, upnp("a", "10.0.0.1", "A"));
    state->lock().value()->sync_profiles->profiles.profiles["a"].offset_ms = 0;
    Recorder recorder;
    multizone::MultizonePlayRequest request;
    request.uri = "http://s";
    request.renderers = {{"a", with_volume ? std::optional<std::uint32_t>(30) : std::nullopt}};
    ASSERT_TRUE(multizone::orchestrate_multizone_play(state->transport(), state, "http://s", std::nullopt, request,
                                                      recorder.wire()));
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_EQ(transport::runtime_of(*state).volume_monitors.volume_set_active(now_ms), with_volume);
  }
}

TEST(MultizoneStart, a_playing_member_is_stopped_before_its_new_uri_on_the_stored_offset_road) {
  auto state = state_with_stored_offsets({{"a", 0}, {"b", 80}});
  Recorder recorder;
  recorder.transport_states["http://10.0.0.1/avt"] = "PLAYING";
  const auto results =
      multizone::orchestrate_multizone_play(state->transport(), state, "http://s", std::nullopt, group_request({"a", "b"}), recorder.wire());
  ASSERT_TRUE(results);
  std::vector<std::string> to_a;
  {
    std::lock_guard lock(recorder.mutex);
    for (const auto& sent : recorder.sent) {
      if (sent.where == "a" || sent.where == "http://10.0.0.1/avt") to_a.push_back(sent.action);
    }
  }
  const auto at = [&](std::string_view action) { return std::find(to_a.begin(), to_a.end(), action) - to_a.begin(); };
  ASSERT_LT(at("Stop"), static_cast<std::ptrdiff_t>(to_a.size()));
  EXPECT_LT(at("Stop"), at("SetAVTransportURI"));
  // The idle member is left alone.
  for (const auto& stop : recorder.actions("Stop")) EXPECT_EQ(stop.where, "http://10.0.0.1/avt");
}

// A Play answered with success proves nothing: the track's data must have reached a member or
// its position moved, else it is reported failed.
TEST(MultizoneStart, only_members_the_data_reached_or_that_moved_count_as_started) {
  auto state = state_with_stored_offsets({{"moving", 0}, {"reached", 0}, {"silent", 0}});
  Recorder recorder;
  recorder.frozen = {"reached", "silent"};
  recorder.deliveries["10.0.0.2"] = Clock::now();
  const auto results = multizone::orchestrate_multizone_play(state->transport(), state, "http://s", std::nullopt,
                                                             group_request({"moving", "reached", "silent"}), recorder.wire());
  ASSERT_TRUE(results);
  std::map<std::string, multizone::MultizoneResult> by_id;
  for (const auto& result : *results) by_id[result.renderer_id] = result;
  EXPECT_TRUE(by_id.at("moving").success);
  EXPECT_TRUE(by_id.at("reached").success);
  EXPECT_FALSE(by_id.at("silent").success);
  EXPECT_EQ(by_id.at("silent").error,
            "'silent' did not start: the track's data never reached it and its position did not move");
}

// On an origin the proxy could not fetch, a member that fetched our stream got nothing from it:
// it fails at once, and so does one whose setup failed, each named with the origin, as a
// single play names it. An origin that is still pending is waited for.
TEST(MultizoneStart, members_of_a_group_on_a_dead_origin_fail_at_once_naming_the_origin) {
  using State = proxy::OriginFetch::State;
  const proxy::OriginFetch refused{State::Failed, "error sending request for url: connection refused", false};
  const proxy::OriginFetch pending{State::Pending, "", false};
  for (const auto& answers : {std::vector<proxy::OriginFetch>{refused},
                              std::vector<proxy::OriginFetch>{pending, pending, pending, refused}}) {
    SCOPED_TRACE(answers.size());
    auto state = state_with_stored_offsets({{"checks", 0}, {"sits", 0}});
    Recorder recorder;
    recorder.failing_setups = {"checks"};
    recorder.frozen = {"sits"};
    recorder.origin_answers = answers;
    const auto results = multizone::orchestrate_multizone_play(state->transport(), state, "http://s", std::nullopt,
                                                               group_request({"checks", "sits"}), recorder.wire());
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0], (multizone::MultizoneResult{"checks", false,
                                                         "Cannot play to 'checks': the track's source http://192.0.2.7:9 "
                                                         "cannot be reached (it refused the connection)."}));
    EXPECT_EQ((*results)[1], (multizone::MultizoneResult{"sits", false,
                                                         "Cannot play to 'sits': the track's source http://192.0.2.7:9 "
                                                         "cannot be reached (it refused the connection)."}));
    // No proof window was waited out: only the pending answers and the stagger's settle cost a pause.
    EXPECT_LT(recorder.sleeps.load(), 10);
  }
}

// The measured offset is the gap between the members' times from Play to data, not the poll
// grid's view of their whole-second positions (here both tick at the same poll). The group start
// that follows is a second sample: a member is late now and then, never early, so a slow answer
// in the calibration is mended by the quicker start, and a slow start keeps the calibration's.
TEST(MultizonePlay, offsets_come_from_each_members_quicker_time_from_play_to_data) {
  const struct {
    const char* what;
    std::chrono::milliseconds slow_in_calibration;
    std::chrono::milliseconds slow_at_the_start;
    double offset;
  } cases[] = {{"slow both times", 240ms, 240ms, 220.0},
               {"one slow answer in the calibration", 240ms, 20ms, 0.0},
               {"one slow answer at the start", 20ms, 240ms, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = make_state();
    put_renderer(*state, upnp("quick", "10.0.0.1", "Quick"));
    put_renderer(*state, upnp("slow", "10.0.0.2", "Slow"));
    Recorder recorder;
    auto wire = recorder.wire();
    std::map<std::string, int> plays;
    wire.avt_action = [&, send = wire.avt_action](const std::string& url, std::string_view action,
                                                  std::string_view arguments) {
      if (action == "Play") {
        std::lock_guard lock(recorder.mutex);
        const std::string ip = url.substr(7, url.find("/avt") - 7);
        const bool calibration = plays[ip]++ == 0;
        const auto slow = calibration ? c.slow_in_calibration : c.slow_at_the_start;
        recorder.stream_deliveries[{calibration ? "http://calibration" : "http://s", ip}] =
            Clock::now() + (ip == "10.0.0.2" ? slow : 20ms);
      }
      return send(url, action, arguments);
    };
    multizone::OrchestrationTiming timing;
    timing.ticks = {600ms, 20ms};
    const auto results = multizone::orchestrate_multizone_play(state->transport(), state, "http://s",
                                                               std::string("http://calibration"),
                                                               group_request({"quick", "slow"}), wire, timing);
    ASSERT_TRUE(results);
    const auto offsets = sync::read_offsets(state->lock().value()->sync_profiles,
                                            {multizone::sync_target_of(upnp("quick", "10.0.0.1", "Quick")),
                                             multizone::sync_target_of(upnp("slow", "10.0.0.2", "Slow"))});
    EXPECT_EQ(offsets.at("quick"), 0u);
    EXPECT_NEAR(static_cast<double>(offsets.at("slow")), c.offset, 15.0);
  }
}

// When no tick is seen, one poll of whole-second positions cannot tell members less than a
// second apart: the group starts together without offsets and nothing is stored, so the next
// start measures again. Positions finer than that give offsets that are kept.
TEST(MultizonePlay, offsets_from_one_poll_within_a_whole_second_step_are_neither_used_nor_stored) {
  const struct {
    std::uint64_t a;
    std::uint64_t b;
    bool stored;
  } cases[] = {{3000, 4000, false}, {3137, 4274, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    auto state = make_state();
    put_renderer(*state, upnp("a", "10.0.0.1", "A"));
    put_renderer(*state, upnp("b", "10.0.0.2", "B"));
    Recorder recorder;
    recorder.frozen = {"a", "b"};
    recorder.positions = {{"a", c.a}, {"b", c.b}};
    multizone::OrchestrationTiming timing;
    timing.ticks = {100ms, 20ms};
    const auto results = multizone::orchestrate_multizone_play(state->transport(), state, "http://s",
                                                               std::string("http://calibration"),
                                                               group_request({"a", "b"}), recorder.wire(), timing);
    ASSERT_TRUE(results);
    EXPECT_EQ(!state->lock().value()->sync_profiles->profiles.profiles.empty(), c.stored);
    EXPECT_EQ(recorder.actions("Play").size(), 4u);  // the calibration's two, then the track's two
  }
}

TEST(MultizoneSetup, announced_format_follows_the_renderer_kind) {
  EXPECT_EQ(multizone::preferred_mime_for_format(7), "audio/mpeg");
  EXPECT_EQ(multizone::preferred_mime_for_format(201), "audio/wav");
  EXPECT_EQ(multizone::preferred_mime_for_format(101), "application/x-dsf");
  EXPECT_EQ(multizone::preferred_mime_for_format(27), "audio/flac");
  using device_profile::DeviceFlag;
  EXPECT_TRUE(device_profile::match_device_profile({"", "", "Corvane Bridge Lounge", ""}).has(DeviceFlag::loads_new_uri_slowly));
  EXPECT_FALSE(device_profile::match_device_profile({"Acme", "Streamer 2", "Kitchen", ""})
                   .has(DeviceFlag::loads_new_uri_slowly));
  EXPECT_EQ(multizone::cut_to_bytes("aé", 2), "a");
  EXPECT_EQ(multizone::cut_to_bytes("short", 80), "short");
}

}  // namespace
}  // namespace corvane
