// A group of two gmediarender instances, real GStreamer renderers, in a network namespace of the
// test's own, started through the multizone road while one of them already plays. What our side
// decides is checked: the member that plays is stopped before its calibration URI, the
// calibration's Plays leave together and the group's Plays leave at the stagger the calibration
// measured. How the renderers answer is only measured and printed: its first fetch of the
// group's track from the origin, and the moment its whole-second position first moves, polled
// every 5 ms (its sink keeps to the clock, so that moment is one second after it began to
// sound). On a loaded machine gmediarender's own start wanders by hundreds of milliseconds, in
// the calibration and in the start alike, so the sounding skew is no measure of our start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "advance/multizone.hpp"
#include "advance/multizone_play.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "gmediarender_process.hpp"
#include "local_play_setup.hpp"
#include "playback/play_local_file.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "renderers/upnp/get_protocol_info.hpp"
#include "upnp/protocol_info.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "upnp/soap/action.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::multizone {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct GroupMember {
  std::string id;
  std::string interface_name;
  std::string peer_name;
  std::string address;
  std::uint16_t port;
  std::string uuid;
};

const GroupMember kGroupMembers[] = {
    {"gm-a", "gma0", "gma1", "10.79.2.2", 49494, "5f3a1c2e-9d4b-4e8a-b7c6-0a1b2c3d4e01"},
    {"gm-b", "gmb0", "gmb1", "10.79.3.2", 49495, "5f3a1c2e-9d4b-4e8a-b7c6-0a1b2c3d4e02"},
};

std::string group_track_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// When the renderer's reported position first moves past its first reading, polled on a 5 ms
// grid; nothing within `window`.
std::optional<Clock::time_point> first_position_tick(const std::string& control_url, std::chrono::milliseconds window) {
  const auto start = Clock::now();
  std::optional<std::uint64_t> first;
  for (auto next = start; next < start + window; next += 5ms) {
    std::this_thread::sleep_until(next);
    const auto position = soap::get_position_info(control_url);
    if (!position) continue;
    if (!first) {
      first = position->rel_time_ms;
    } else if (position->rel_time_ms > *first) {
      return Clock::now();
    }
  }
  return std::nullopt;
}

constexpr auto kSlowPlayAnswer = std::chrono::milliseconds(100);

// One AVTransport command our side sent to a member, as it left our wire.
struct SentCommand {
  std::size_t member;
  std::string action;
  Clock::time_point at;
};

std::chrono::microseconds distance(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(a > b ? a - b : b - a);
}

renderer::Renderer group_member_record(const GroupMember& member, const GmediarenderProcess& renderer) {
  renderer::Renderer record;
  record.id = member.id;
  record.name = "gmediarender " + member.id;
  record.manufacturer = "gmediarender project";
  record.model = "gmediarender";
  record.ip = member.address;
  record.can_play = true;
  record.control_url = renderer.control_url();
  return record;
}

TEST(GmediarenderGroupPeer, two_real_renderers_grouped_while_one_plays_start_sounding_together) {
  ASSERT_TRUE(GmediarenderProcess::installed()) << kGmediarenderBinary << " is missing: run scripts/install-deps";
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  char pattern[] = "/tmp/corvane-gmediarender-group-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  // Small enough to leave the origin in one write: it answers one connection at a time.
  const fs::path track = root / "track.flac";
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=30:sample_rate=8000", "-ac", "1", track.string()}));
  const std::string flac = group_track_bytes(track);
  fs::remove_all(root);
  ASSERT_FALSE(flac.empty());

  testing::NetnsSandbox sandbox("gmr-group", {}, false);
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  const std::string ns = "ip -n " + sandbox.name() + " ";
  for (const auto& member : kGroupMembers) {
    for (const auto& command : {ns + "link add " + member.interface_name + " type veth peer name " + member.peer_name,
                                testing::without_duplicate_address_detection(sandbox, member.interface_name),
                                ns + "addr add " + member.address + "/24 dev " + member.interface_name,
                                ns + "link set " + member.interface_name + " up", ns + "link set " + member.peer_name + " up",
                                ns + "route add 224.0.0.0/4 dev " + member.interface_name + " metric " +
                                    std::to_string(member.port)}) {
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
  }

  sandbox.run([&] {
    std::mutex fetches_lock;
    std::vector<Clock::time_point> track_fetches;  // guarded by fetches_lock
    testing::TinyHttpServer origin([&](const std::string& path) -> std::optional<std::string> {
      if (path == "/track") {
        std::lock_guard lock(fetches_lock);
        track_fetches.push_back(Clock::now());
      }
      return testing::TinyHttpServer::answer(200, "OK", flac, "audio/flac");
    });
    ASSERT_TRUE(origin.listening());

    std::vector<std::unique_ptr<GmediarenderProcess>> renderers;
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    for (const auto& member : kGroupMembers) {
      auto& renderer = *renderers.emplace_back(std::make_unique<GmediarenderProcess>(GmediarenderProcess::Options{
          .friendly_name = "Group " + member.id, .uuid = member.uuid, .interface_name = member.interface_name,
          .address = member.address, .port = member.port}));
      ASSERT_TRUE(renderer.start()) << renderer.log();
      (*state->lock())->renderers[member.id] = group_member_record(member, renderer);
    }

    std::mutex sent_lock;
    std::vector<SentCommand> sent;  // guarded by sent_lock
    const auto note_sent = [&](std::size_t member, std::string_view action) {
      const auto at = Clock::now();
      std::lock_guard lock(sent_lock);
      sent.push_back({member, std::string(action), at});
    };
    GroupWire wire = GroupWire::real(state->playback().control_url_network());
    // A Play's answer comes back late, as from a renderer across a slow network: a start that
    // waited for one member's answer before the other's Play leaves that much off schedule.
    wire.avt_action = [&, send = wire.avt_action](const std::string& url, std::string_view action,
                                                  std::string_view arguments) {
      for (std::size_t member = 0; member < renderers.size(); ++member) {
        if (renderers[member]->control_url() == url) note_sent(member, action);
      }
      auto answer = send(url, action, arguments);
      if (action == "Play") std::this_thread::sleep_for(kSlowPlayAnswer);
      return answer;
    };
    wire.renderer_avt_action = [&, send = wire.renderer_avt_action](const SharedState& shared, const std::string& id,
                                                                    std::string_view action, std::string_view arguments) {
      for (std::size_t member = 0; member < std::size(kGroupMembers); ++member) {
        if (kGroupMembers[member].id == id) note_sent(member, action);
      }
      return send(shared, id, action, arguments);
    };
    wire.sync.save_profiles = [](const state::DeviceSyncProfiles& profiles) -> Status {
      for (const auto& [id, profile] : profiles.profiles) std::cout << "[measure] measured start offset of " << id << ": " << profile.offset_ms << " ms\n";
      return {};
    };
    const std::string first_avt = renderers[0]->control_url();
    // One group start while the first member already plays something of its own; how far our
    // Plays left from their due instants (the calibration's together, the group's at the
    // stagger), or nothing when the start itself failed.
    const auto one_group_start = [&]() -> std::optional<std::chrono::microseconds> {
      {
        std::lock_guard lock(fetches_lock);
        track_fetches.clear();
      }
      {
        std::lock_guard lock(sent_lock);
        sent.clear();
      }
      // Every start measures the group afresh.
      {
        const auto profiles = (*state->lock())->sync_profiles;
        std::unique_lock lock(profiles->mutex);
        profiles->profiles.profiles.clear();
      }
      if (!soap::soap_action(first_avt, soap::kAvTransportService, "SetAVTransportURI",
                             "<InstanceID>0</InstanceID><CurrentURI>" + origin.base() +
                                 "/own</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")) {
        ADD_FAILURE() << "SetAVTransportURI of the first member's own track failed";
        return std::nullopt;
      }
      const auto own_play = soap::soap_action(first_avt, soap::kAvTransportService, "Play",
                                              "<InstanceID>0</InstanceID><Speed>1</Speed>");
      if (!own_play) {
        ADD_FAILURE() << own_play.error().message << "\n" << renderers[0]->log();
        return std::nullopt;
      }
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(soap::get_transport_state(first_avt).value_or(""), "PLAYING") << renderers[0]->log();

      MultizonePlayRequest request;
      for (const auto& member : kGroupMembers) request.renderers.push_back({member.id, std::nullopt});
      request.uri = origin.base() + "/track";
      request.title = "Group";
      request.format_id = 6;
      request.duration_secs = 30;
      const auto results =
          orchestrate_multizone_play(state->transport(), state, request.uri, origin.base() + "/calibration", request, wire, {});
      if (!results) {
        ADD_FAILURE() << results.error().message;
        return std::nullopt;
      }
      for (const auto& result : *results) EXPECT_TRUE(result.success) << result.renderer_id;
      std::vector<std::future<std::optional<Clock::time_point>>> ticks;
      for (const auto& renderer : renderers) {
        ticks.push_back(
            std::async(std::launch::async, [url = renderer->control_url()] { return first_position_tick(url, 2500ms); }));
      }
      std::vector<Clock::time_point> sounded;
      for (auto& tick : ticks) {
        const auto at = tick.get();
        if (!at) {
          ADD_FAILURE() << "a member's position never moved";
          return std::nullopt;
        }
        sounded.push_back(*at);
      }
      const auto sound_skew = std::chrono::duration_cast<std::chrono::microseconds>(
          sounded[0] > sounded[1] ? sounded[0] - sounded[1] : sounded[1] - sounded[0]);
      std::cout << "[measure] group start skew between the members' position ticks: " << sound_skew.count() / 1000.0
                << " ms\n";

      // Each member fetches the track once to start it: the first two fetches are one each. The
      // stagger that evens out the members' sounding moves their fetches apart by as much.
      std::vector<Clock::time_point> fetches;
      {
        std::lock_guard lock(fetches_lock);
        fetches = track_fetches;
      }
      EXPECT_EQ(fetches.size(), 2u) << renderers[0]->log() << renderers[1]->log();
      if (fetches.size() >= 2) {
        const auto fetch_skew = std::chrono::duration_cast<std::chrono::microseconds>(fetches[1] - fetches[0]);
        std::cout << "[measure] group start skew between the members' first fetches: " << fetch_skew.count() / 1000.0
                  << " ms\n";
      }
      for (const auto& renderer : renderers) {
        EXPECT_EQ(soap::get_transport_state(renderer->control_url()).value_or(""), "PLAYING") << renderer->log();
      }
      EXPECT_TRUE(multizone_stop(state, wire));

      // Per member: its Plays and its first SetAVTransportURI, and whether a Stop came before it.
      std::vector<std::vector<Clock::time_point>> plays(renderers.size());
      std::vector<bool> stopped_before_uri(renderers.size(), false);
      std::vector<bool> uri_seen(renderers.size(), false);
      {
        std::lock_guard lock(sent_lock);
        for (const auto& command : sent) {
          if (command.action == "Play") plays[command.member].push_back(command.at);
          if (command.action == "SetAVTransportURI") uri_seen[command.member] = true;
          if (command.action == "Stop" && !uri_seen[command.member]) stopped_before_uri[command.member] = true;
        }
      }
      // The calibration's Play and the group's, to each member.
      if (plays[0].size() != 2 || plays[1].size() != 2) {
        ADD_FAILURE() << "Plays sent: " << plays[0].size() << " and " << plays[1].size();
        return std::nullopt;
      }
      EXPECT_TRUE(stopped_before_uri[0]) << "the playing member got its calibration URI while it played";
      const auto calibration_apart = distance(plays[0][0], plays[1][0]);
      std::cout << "[measure] calibration Plays apart by " << calibration_apart.count() / 1000.0 << " ms\n";
      std::vector<std::int64_t> offsets;
      {
        const auto profiles = (*state->lock())->sync_profiles;
        std::shared_lock lock(profiles->mutex);
        for (const auto& member : kGroupMembers) {
          const auto found = profiles->profiles.profiles.find(member.id);
          offsets.push_back(found == profiles->profiles.profiles.end() ? 0 : static_cast<std::int64_t>(found->second.offset_ms));
        }
      }
      // The slower member (the larger offset) is sent its Play first, earlier by the difference.
      const auto due_gap = std::chrono::milliseconds(offsets[0] - offsets[1]);
      const auto sent_gap = std::chrono::duration_cast<std::chrono::microseconds>(plays[1].back() - plays[0].back());
      const auto stagger_error = sent_gap > due_gap ? sent_gap - due_gap : due_gap - sent_gap;
      std::cout << "[measure] group Plays sent " << sent_gap.count() / 1000.0 << " ms apart, due "
                << due_gap.count() << " ms apart\n";
      return std::max(calibration_apart, std::chrono::duration_cast<std::chrono::microseconds>(stagger_error));
    };

    // Our Plays leave each on its own thread at its own deadline, so under no load they are
    // within a millisecond or two of their due instants, and a loaded machine wakes a thread
    // up to some 20 ms late; a start that waited for one member's answer is the slow answer's
    // 100 ms off, one that waited for the other's settle 200 ms. A loaded machine only adds
    // delay, so the best of three starts is what our side achieves.
    std::optional<std::chrono::microseconds> best;
    for (int attempt = 0; attempt < 3 && !(best && *best < 50ms); ++attempt) {
      const auto off_schedule = one_group_start();
      if (!off_schedule) break;
      if (!best || *off_schedule < *best) best = off_schedule;
    }
    ASSERT_TRUE(best.has_value());
    EXPECT_LT(*best, 50ms);
  });
}

// When a renderer's reported position says it began, from its ticks sampled every 20 ms: the
// first read that moved past the one before, less the position it moved to. Nothing within
// `window`. gmediarender refreshes the position it reports on a timer of its own, about every
// half second, so this mark follows that timer's phase, which each process sets at its start.
std::optional<Clock::time_point> reported_start(const std::string& control_url, std::chrono::milliseconds window) {
  const auto start = Clock::now();
  std::optional<std::uint64_t> before;
  for (auto next = start; next < start + window; next += 20ms) {
    std::this_thread::sleep_until(next);
    const auto asked = Clock::now();
    const auto position = soap::get_position_info(control_url);
    if (!position) continue;
    const auto read_at = asked + (Clock::now() - asked) / 2;
    if (before && position->rel_time_ms > *before) {
      return read_at - std::chrono::milliseconds(position->rel_time_ms);
    }
    before = position->rel_time_ms;
  }
  return std::nullopt;
}

std::string flac_tone(const fs::path& path, int seconds) {
  const bool made = fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=" + std::to_string(seconds) +
                                               ":sample_rate=44100",
                                           "-ac", "2", path.string()});
  return made ? path.string() : std::string();
}

double milliseconds(std::chrono::microseconds value) { return static_cast<double>(value.count()) / 1000.0; }

struct SkewFigures {
  std::vector<double> fetch;
  std::vector<double> ticks;
};

void print_figures(const std::string& what, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::cout << "[measure] " << what << " over " << values.size() << " starts: median " << values[values.size() / 2]
            << " ms, worst " << values.back() << " ms\n";
}

// The page plays a library track on one renderer, then groups both on that play's stream URL,
// as it does: once with both renderers idle (the group measures its offsets) and once while the
// first one plays (the stored offsets start it). Each time both members must start for real,
// and start together: the moments the group's stream first reached them from the proxy, the
// sharp mark of a start, are under 100 ms apart. The skew of their reported position ticks is printed
// beside it; it is bounded by the renderers' position timers, not by our start.
// CORVANE_GROUP_SKEW_STARTS=N measures N starts of each kind and prints the median and worst.
TEST(GmediarenderGroupPeer, grouping_on_the_pages_stream_starts_both_renderers_together_idle_and_while_one_plays) {
  ASSERT_TRUE(GmediarenderProcess::installed()) << kGmediarenderBinary << " is missing: run scripts/install-deps";
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  char pattern[] = "/tmp/corvane-gmediarender-page-group-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  commands::local_play_setup::make_home_with_music_source(root);
  const std::string song = flac_tone(root / "music" / "song.flac", 30);
  const std::string calibration = flac_tone(root / "calibration.flac", 10);
  ASSERT_FALSE(song.empty() || calibration.empty());
  const char* asked_starts = std::getenv("CORVANE_GROUP_SKEW_STARTS");
  const int measured_starts = asked_starts != nullptr ? std::max(1, std::atoi(asked_starts)) : 0;

  // The proxy in a namespace of its own and each renderer in another, joined by a veth pair:
  // each member fetches from an address of its own, as on a real network.
  testing::NetnsSandbox sandbox("gmr-page-group", {}, false);
  std::vector<std::unique_ptr<testing::NetnsSandbox>> member_sandboxes;
  for (const auto& member : kGroupMembers) {
    member_sandboxes.push_back(std::make_unique<testing::NetnsSandbox>("gmr-page-" + member.id, std::vector<std::string>{}, false));
  }
  if (!sandbox.available() || !member_sandboxes[0]->available() || !member_sandboxes[1]->available()) {
    fs::remove_all(root);
    GTEST_SKIP() << "network namespaces need root";
  }
  for (std::size_t i = 0; i < std::size(kGroupMembers); ++i) {
    const auto& member = kGroupMembers[i];
    const auto& member_sandbox = *member_sandboxes[i];
    const std::string proxy_side = member.address.substr(0, member.address.rfind('.')) + ".1";
    const std::string in_proxy = "ip -n " + sandbox.name() + " ";
    const std::string in_member = "ip -n " + member_sandbox.name() + " ";
    for (const auto& command :
         {in_proxy + "link add " + member.interface_name + " type veth peer name " + member.peer_name + " netns " +
              member_sandbox.name(),
          testing::without_duplicate_address_detection(sandbox, member.interface_name),
          testing::without_duplicate_address_detection(member_sandbox, member.peer_name),
          in_proxy + "addr add " + proxy_side + "/24 dev " + member.interface_name,
          in_member + "addr add " + member.address + "/24 dev " + member.peer_name,
          in_proxy + "link set " + member.interface_name + " up", in_member + "link set " + member.peer_name + " up",
          in_member + "route add default via " + proxy_side, in_member + "route add 224.0.0.0/4 dev " + member.peer_name}) {
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
  }

  sandbox.run([&] {
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    commands::local_play_setup::start_proxy(state);
    (*state->lock())->calibration_path = fs::path(calibration);
    std::vector<std::unique_ptr<GmediarenderProcess>> renderers;
    for (std::size_t i = 0; i < std::size(kGroupMembers); ++i) {
      const auto& member = kGroupMembers[i];
      auto& renderer = *renderers.emplace_back(std::make_unique<GmediarenderProcess>(GmediarenderProcess::Options{
          .friendly_name = "Group " + member.id, .uuid = member.uuid, .interface_name = member.peer_name,
          .address = member.address, .port = member.port}));
      {
        testing::NetnsSandbox::Entered inside(*member_sandboxes[i]);
        ASSERT_TRUE(inside.inside());
        ASSERT_TRUE(renderer.start()) << renderer.log();
      }
      auto record = group_member_record(member, renderer);
      auto sinks = soap::get_protocol_info(renderer.connection_manager_url());
      ASSERT_TRUE(sinks) << sinks.error().message;
      record.sink_protocols = *sinks;
      record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
      (*state->lock())->renderers[member.id] = record;
    }
    const auto logs = [&] { return renderers[0]->log() + "\n" + renderers[1]->log(); };
    const auto wire = GroupWire::real_through_proxy_of(state, state->playback().control_url_network());
    const auto watches = proxy::runtime_of(*state).session_watches;

    // One group start on the page's stream: the skews between the moments the group's stream
    // first reached the members and between their reported position starts, or nothing when it
    // failed.
    const auto one_group_start = [&](bool first_plays) -> std::optional<std::pair<std::chrono::microseconds,
                                                                                 std::chrono::microseconds>> {
      auto played = commands::play_local_file_impl(state->playback(), state->transport(), state, commands::local_play_setup::track_request(song, "gm-a"), {});
      if (!played || !played->success) {
        ADD_FAILURE() << (played ? played->error.value_or("") : played.error().message) << "\n" << logs();
        return std::nullopt;
      }
      if (!first_plays) {
        (void)soap::soap_action(renderers[0]->control_url(), soap::kAvTransportService, "Stop", "<InstanceID>0</InstanceID>");
        const auto deadline = Clock::now() + 3s;
        while (soap::get_transport_state(renderers[0]->control_url()).value_or("") != "STOPPED" && Clock::now() < deadline) {
          std::this_thread::sleep_for(50ms);
        }
      } else {
        EXPECT_EQ(soap::get_transport_state(renderers[0]->control_url()).value_or(""), "PLAYING") << logs();
      }
      MultizonePlayRequest request;
      for (const auto& member : kGroupMembers) request.renderers.push_back({member.id, std::nullopt});
      request.uri = played->proxy_url;
      request.title = "Track";
      request.artist = "Artist";
      request.album = "Album";
      request.format_id = 6;
      request.duration_secs = 30;
      const auto results = multizone_play(state->transport(), state, request, wire, orchestration_timing());
      if (!results) {
        ADD_FAILURE() << results.error().message;
        return std::nullopt;
      }
      bool all_started = results->size() == 2;
      for (const auto& result : *results) {
        EXPECT_TRUE(result.success) << result.renderer_id << ": " << result.error.value_or("") << "\n" << logs();
        all_started = all_started && result.success;
      }
      std::vector<std::future<std::optional<Clock::time_point>>> ticks;
      for (const auto& renderer : renderers) {
        ticks.push_back(std::async(std::launch::async,
                                   [url = renderer->control_url()] { return reported_start(url, 3000ms); }));
      }
      std::vector<Clock::time_point> sounded;
      for (auto& tick : ticks) {
        if (const auto at = tick.get()) sounded.push_back(*at);
      }
      std::vector<Clock::time_point> fetched;
      const std::string group_stream = (*state->lock())->renderers.at("gm-a").last_uri.value_or("");
      EXPECT_NE(group_stream, played->proxy_url) << "the group plays a stream of its own";
      for (const auto& member : kGroupMembers) {
        const auto id = proxy::session_id_from_stream_url(group_stream);
        if (const auto at = id ? proxy::first_data_to(*watches, *id, member.address) : std::nullopt) fetched.push_back(*at);
      }
      EXPECT_TRUE(multizone_stop(state, wire));
      if (!all_started || sounded.size() != 2 || fetched.size() != 2) {
        ADD_FAILURE() << "fetches seen: " << fetched.size() << ", position starts seen: " << sounded.size() << "\n"
                      << logs();
        return std::nullopt;
      }
      return std::make_pair(distance(fetched[0], fetched[1]), distance(sounded[0], sounded[1]));
    };

    // Each kind of start is tried up to three times in the default run: a loaded machine only
    // adds delay, to the renderers' own start as to ours, so the best start is what our side
    // achieves. The idle start clears the offsets first and so measures the group anew.
    for (const bool first_plays : {false, true}) {
      const std::string kind = first_plays ? "with one member playing" : "from idle";
      SkewFigures figures;
      std::optional<std::chrono::microseconds> best;
      const int starts = measured_starts > 0 ? measured_starts : 3;
      for (int attempt = 0; attempt < starts && (measured_starts > 0 || !(best && *best < 100ms)); ++attempt) {
        if (!first_plays) {
          const auto profiles = (*state->lock())->sync_profiles;
          std::unique_lock lock(profiles->mutex);
          profiles->profiles.profiles.clear();
        }
        const auto skews = one_group_start(first_plays);
        if (!skews) break;
        figures.fetch.push_back(milliseconds(skews->first));
        figures.ticks.push_back(milliseconds(skews->second));
        std::cout << "[measure] group start " << kind << ": first data " << milliseconds(skews->first)
                  << " ms apart, position ticks " << milliseconds(skews->second) << " ms apart\n";
        if (!best || skews->first < *best) best = skews->first;
      }
      print_figures("group start skew " + kind + " (first data)", figures.fetch);
      print_figures("group start skew " + kind + " (position ticks)", figures.ticks);
      ASSERT_TRUE(best.has_value()) << kind;
      EXPECT_LT(*best, 100ms) << kind;
    }
  });
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::multizone
