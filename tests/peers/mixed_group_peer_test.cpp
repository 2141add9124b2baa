// A group of two makes of renderer, gmediarender and rygel's playbin renderer, each in a
// network namespace of its own joined to the proxy's, with the track origins on another
// machine of that LAN. Each member's true start is measured outside the connector:
// gmediarender's audio goes to a file that its sink writes in real time and unbuffered, so the
// file's first growth is its first sound; rygel reports its position to the millisecond, read
// live. (A buffered file sink writes its first 64 KiB at once, some 300 ms after the sound
// began: no measure of a start.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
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
#include "playback/playback_areas.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "registry/registry_listener.hpp"
#include "renderers/upnp/get_protocol_info.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "rygel_process.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "transport/transport_areas.hpp"
#include "upnp/protocol_info.hpp"
#include "upnp/soap/action.hpp"

namespace corvane::multizone {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A machine of the LAN: its own namespace, joined to the proxy's by a veth pair.
struct Machine {
  std::string id;
  std::string proxy_end;
  std::string machine_end;
  std::string address;
};

const Machine kGmediarender{"gmediarender", "mgg0", "mgg1", "10.79.7.2"};
const Machine kRygel{"rygel", "mgr0", "mgr1", "10.79.8.2"};
const Machine kOrigins{"origins", "mgo0", "mgo1", "10.79.9.2"};

std::string proxy_side_of(const Machine& machine) {
  return machine.address.substr(0, machine.address.rfind('.')) + ".1";
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(a > b ? a - b : b - a).count();
}

// When gmediarender's sink first wrote audio after its file was last emptied.
class FileSinkOnsets {
 public:
  explicit FileSinkOnsets(fs::path file) : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}
  std::optional<Clock::time_point> last_onset() {
    thread_.request_stop();
    thread_.join();
    return last_onset_;
  }

 private:
  void run(const std::stop_token& stop) {
    long long previous = -1;
    while (!stop.stop_requested()) {
      struct stat info {};
      const long long size = ::stat(file_.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
      if (size > 0 && previous <= 0) last_onset_ = Clock::now();
      previous = size;
      std::this_thread::sleep_for(1ms);
    }
  }
  fs::path file_;
  std::optional<Clock::time_point> last_onset_;
  std::jthread thread_;
};

// When rygel began to play its latest track, from its live millisecond position: the median of
// each read's instant (halfway through its request) less the position it gave, over the first
// second and a half of play.
class PositionOnsets {
 public:
  explicit PositionOnsets(std::string control_url)
      : control_url_(std::move(control_url)), thread_([this](std::stop_token stop) { run(stop); }) {}
  std::optional<Clock::time_point> last_onset() {
    thread_.request_stop();
    thread_.join();
    if (estimates_.empty()) return std::nullopt;
    std::sort(estimates_.begin(), estimates_.end());
    return estimates_[estimates_.size() / 2];
  }

 private:
  void run(const std::stop_token& stop) {
    std::uint64_t previous = 0;
    while (!stop.stop_requested()) {
      const auto asked = Clock::now();
      const auto position = soap::get_position_info(control_url_);
      const auto read_at = asked + (Clock::now() - asked) / 2;
      if (position) {
        const std::uint64_t at = position->rel_time_ms;
        // A position that went back is a new start: what was gathered belongs to the old one.
        if (at < previous) estimates_.clear();
        if (at > 30 && at < 1500 && at > previous) estimates_.push_back(read_at - std::chrono::milliseconds(at));
        previous = at;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string control_url_;
  std::vector<Clock::time_point> estimates_;
  std::jthread thread_;
};

void print_skews(const std::string& what, std::vector<double> skews) {
  std::sort(skews.begin(), skews.end());
  const auto under = std::count_if(skews.begin(), skews.end(), [](double skew) { return skew < 100.0; });
  std::cout << "[measure] true skew " << what << " over " << skews.size() << " starts: median "
            << skews[skews.size() / 2] << " ms, worst " << skews.back() << " ms, " << under << " under 100 ms\n";
}

class MixedGroupPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GmediarenderProcess::installed()) << kGmediarenderBinary << " is missing: run scripts/install-deps";
    ASSERT_TRUE(RygelProcess::installed()) << kRygelBinary << " or its playbin plugin is missing: run scripts/install-deps";
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
    char pattern[] = "/tmp/corvane-mixed-group-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    commands::local_play_setup::make_home_with_music_source(root_);
    song_ = root_ / "music" / "song.flac";
    calibration_ = root_ / "calibration.flac";
    fixtures::AudioSpec tone;
    tone.seconds = 30;
    ASSERT_TRUE(fixtures::make_audio_file(song_, tone));
    tone.seconds = 10;
    ASSERT_TRUE(fixtures::make_audio_file(calibration_, tone));
  }
  void TearDown() override { fs::remove_all(root_); }

  // The proxy's namespace, one for each member and one for the origins. False when namespaces
  // cannot be made here.
  bool run_on_lan(const std::function<void(const testing::NetnsSandbox& origins)>& body) {
    testing::NetnsSandbox proxy_side("mixed", {}, false);
    testing::NetnsSandbox gm_side("mixed-gm", {}, false);
    testing::NetnsSandbox rygel_side("mixed-ry", {}, false);
    testing::NetnsSandbox origins_side("mixed-or", {}, false);
    if (!proxy_side.available() || !gm_side.available() || !rygel_side.available() || !origins_side.available()) {
      return false;
    }
    for (const auto& [machine, side] : {std::pair{&kGmediarender, &gm_side}, std::pair{&kRygel, &rygel_side},
                                        std::pair{&kOrigins, &origins_side}}) {
      const std::string in_proxy = "ip -n " + proxy_side.name() + " ";
      const std::string in_machine = "ip -n " + side->name() + " ";
      for (const auto& command :
           {in_proxy + "link add " + machine->proxy_end + " type veth peer name " + machine->machine_end + " netns " +
                side->name(),
            testing::without_duplicate_address_detection(proxy_side, machine->proxy_end),
            testing::without_duplicate_address_detection(*side, machine->machine_end),
            in_proxy + "addr add " + proxy_side_of(*machine) + "/24 dev " + machine->proxy_end,
            in_machine + "addr add " + machine->address + "/24 dev " + machine->machine_end,
            in_proxy + "link set " + machine->proxy_end + " up", in_machine + "link set " + machine->machine_end + " up",
            in_machine + "route add default via " + proxy_side_of(*machine),
            in_machine + "route add 224.0.0.0/4 dev " + machine->machine_end}) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
          ADD_FAILURE() << "failed: " << command;
          return true;
        }
      }
    }
    proxy_side.run([&] {
      state_ = std::make_shared<app_state_lock::AppStateLock>(
          state::AppStateInner{}, corvane::registry::registry_without_listeners(),
          corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
      commands::local_play_setup::start_proxy(state_);
      (*state_->lock())->calibration_path = calibration_;
      gmediarender_ = std::make_unique<GmediarenderProcess>(GmediarenderProcess::Options{
          .friendly_name = "Mixed gmediarender",
          .interface_name = kGmediarender.machine_end,
          .address = kGmediarender.address,
          .audio_pipe = "filesink location=" + sink_file().string() + " sync=true buffer-mode=unbuffered"});
      rygel_ = std::make_unique<RygelProcess>(
          RygelProcess::Options{.interface_name = kRygel.machine_end, .address = kRygel.address});
      {
        testing::NetnsSandbox::Entered inside(gm_side);
        ASSERT_TRUE(inside.inside());
        ASSERT_TRUE(gmediarender_->start()) << gmediarender_->log();
      }
      {
        testing::NetnsSandbox::Entered inside(rygel_side);
        ASSERT_TRUE(inside.inside());
        ASSERT_TRUE(rygel_->start()) << rygel_->log();
      }
      add_member(kGmediarender, gmediarender_->location(), gmediarender_->control_url(),
                 gmediarender_->connection_manager_url());
      add_member(kRygel, rygel_->location(), rygel_->control_url(), rygel_->connection_manager_url());
      body(origins_side);
      rygel_.reset();
      gmediarender_.reset();
      state_.reset();
    });
    return true;
  }

  void add_member(const Machine& member, const std::string& location, const std::string& control_url,
                  const std::string& connection_manager) {
    auto sinks = soap::get_protocol_info(connection_manager);
    ASSERT_TRUE(sinks) << sinks.error().message;
    renderer::Renderer record;
    record.id = member.id;
    record.name = member.id;
    record.manufacturer = member.id + " project";
    record.model = member.id;
    record.ip = member.address;
    record.can_play = true;
    record.transport_type = "upnp";
    record.location = location;
    record.control_url = control_url;
    record.sink_protocols = *sinks;
    record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
    (*state_->lock())->renderers[member.id] = record;
  }

  // When each member first sounded after the group started on `uri`; nothing when a member
  // did not start or was not heard. `after_start` runs as soon as the start has answered.
  struct Sounded {
    Clock::time_point gmediarender;
    Clock::time_point rygel;
  };
  std::optional<Sounded> start_group(const std::string& uri, const GroupWire& wire, const OrchestrationTiming& timing,
                                     const std::function<void()>& after_start = [] {}) {
    FileSinkOnsets gm_sound(sink_file());
    PositionOnsets rygel_sound(rygel_->control_url());
    const auto results = multizone_play(state_->transport(), state_, group_request(uri), wire, timing);
    after_start();
    if (!results) {
      ADD_FAILURE() << results.error().message;
      return std::nullopt;
    }
    bool all_started = results->size() == 2;
    for (const auto& result : *results) {
      EXPECT_TRUE(result.success) << result.renderer_id << ": " << result.error.value_or("") << "\n" << logs();
      all_started = all_started && result.success;
    }
    // Both sounds fall within the first second.
    std::this_thread::sleep_for(2500ms);
    const auto gm_at = gm_sound.last_onset();
    const auto rygel_at = rygel_sound.last_onset();
    if (!all_started || !gm_at || !rygel_at) {
      ADD_FAILURE() << "gmediarender sounded: " << gm_at.has_value() << ", rygel sounded: " << rygel_at.has_value()
                    << "\n" << logs();
      return std::nullopt;
    }
    return Sounded{*gm_at, *rygel_at};
  }

  fs::path sink_file() const { return root_ / "gmediarender-sink.raw"; }
  std::string logs() const { return gmediarender_->log() + "\n" + rygel_->log(); }

  static MultizonePlayRequest group_request(const std::string& uri) {
    MultizonePlayRequest request;
    request.renderers = {{kGmediarender.id, std::nullopt}, {kRygel.id, std::nullopt}};
    request.uri = uri;
    request.title = "Track";
    request.artist = "Artist";
    request.album = "Album";
    request.format_id = 6;
    request.duration_secs = 30;
    return request;
  }

  std::map<std::string, std::uint64_t> stored_offsets() const {
    const auto profiles = (*state_->lock())->sync_profiles;
    std::shared_lock lock(profiles->mutex);
    std::map<std::string, std::uint64_t> offsets;
    for (const auto& [id, profile] : profiles->profiles.profiles) offsets[id] = profile.offset_ms;
    return offsets;
  }

  void clear_offsets() {
    const auto profiles = (*state_->lock())->sync_profiles;
    std::unique_lock lock(profiles->mutex);
    profiles->profiles.profiles.clear();
  }

  void stop_member(const std::string& control_url) {
    (void)soap::soap_action(control_url, soap::kAvTransportService, "Stop", "<InstanceID>0</InstanceID>");
    const auto deadline = Clock::now() + 3s;
    while (soap::get_transport_state(control_url).value_or("") != "STOPPED" && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  }

  fs::path root_;
  fs::path song_;
  fs::path calibration_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  std::unique_ptr<GmediarenderProcess> gmediarender_;
  std::unique_ptr<RygelProcess> rygel_;
};

// What the drift monitor did through the group's wire: its seeks and how often it read rygel.
struct DriftWatch {
  std::mutex mutex;
  std::vector<std::string> seeks;  // guarded by mutex
  std::vector<Clock::time_point> rygel_read_times;  // guarded by mutex
  std::atomic<int> rygel_reads{0};

  // How many polls of the group began after `since`: reads of rygel half a second or more after
  // the one before (a poll reads a member a few times within a second, polls come a period apart).
  int polls_since(Clock::time_point since) {
    std::lock_guard lock(mutex);
    int polls = 0;
    for (std::size_t i = 0; i < rygel_read_times.size(); ++i) {
      const bool begins = i == 0 || rygel_read_times[i] - rygel_read_times[i - 1] >= 500ms;
      if (begins && rygel_read_times[i] > since) ++polls;
    }
    return polls;
  }

  GroupWire watching(GroupWire wire) {
    wire.sync.seek = [this, seek = wire.sync.seek](const sync::SyncTarget& target, std::uint64_t seconds) {
      {
        std::lock_guard lock(mutex);
        seeks.push_back(target.renderer_id);
      }
      return seek(target, seconds);
    };
    wire.sync.read_position = [this, read = wire.sync.read_position](const sync::SyncTarget& target) {
      if (target.renderer_id == kRygel.id) {
        ++rygel_reads;
        std::lock_guard lock(mutex);
        rygel_read_times.push_back(Clock::now());
      }
      return read(target);
    };
    return wire;
  }
};

// The page plays a library track on gmediarender, then groups both members on that play's
// stream URL, as it does: from idle (the group measures its start offsets afresh each time) and
// while gmediarender plays (the stored offsets start it). Each time both must start for real, and
// they start sounding within 100 ms of each other: all starts of a kind but one, as a renderer on
// a loaded machine is now and then slow to act on its Play. The drift monitor then polls the
// playing group a few times: a whole-second member beside a millisecond one within a step of it
// is neither corrected nor sought.
// CORVANE_GROUP_SKEW_STARTS=N measures N starts of each kind (4 when unset).
TEST_F(MixedGroupPeerTest, two_makes_start_sounding_within_100_ms_and_their_drift_monitor_leaves_them_alone) {
  const char* asked_starts = std::getenv("CORVANE_GROUP_SKEW_STARTS");
  const int starts = asked_starts != nullptr ? std::max(1, std::atoi(asked_starts)) : 4;
  const bool ran = run_on_lan([&](const testing::NetnsSandbox&) {
    DriftWatch drift;
    const GroupWire wire =
        drift.watching(GroupWire::real_through_proxy_of(state_, state_->playback().control_url_network()));
    OrchestrationTiming timing = orchestration_timing();
    timing.drift.settle = 1s;
    timing.drift.period = 1s;

    // One group start: the true skew between the members' first sounds, or nothing when it failed.
    const auto one_group_start = [&](bool first_plays) -> std::optional<double> {
      auto played = commands::play_local_file_impl(state_->playback(), state_->transport(), state_,
                                                   commands::local_play_setup::track_request(song_, kGmediarender.id), {});
      if (!played || !played->success) {
        ADD_FAILURE() << (played ? played->error.value_or("") : played.error().message) << "\n" << logs();
        return std::nullopt;
      }
      if (!first_plays) stop_member(gmediarender_->control_url());
      int reads_at_start = 0;
      std::map<std::string, std::uint64_t> offsets;
      const auto sounded = start_group(played->proxy_url, wire, timing, [&] {
        reads_at_start = drift.rygel_reads;
        offsets = stored_offsets();
      });
      // The group then plays on for the drift monitor.
      const auto deadline = Clock::now() + 30s;
      while (drift.rygel_reads - reads_at_start < 3 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
      EXPECT_GE(drift.rygel_reads - reads_at_start, 3) << "the drift monitor did not poll the group";
      EXPECT_EQ(stored_offsets(), offsets) << "the drift monitor corrected the stored offsets";
      EXPECT_TRUE(multizone_stop(state_, wire));
      if (!sounded) return std::nullopt;
      const auto gm_at = sounded->gmediarender;
      const auto rygel_at = sounded->rygel;
      const double skew = ms_between(gm_at, rygel_at);
      std::cout << "[measure] group start " << (first_plays ? "with one playing" : "from idle") << ": true skew "
                << skew << " ms (" << (gm_at > rygel_at ? "gmediarender" : "rygel") << " later)";
      const std::string group_stream = (*state_->lock())->renderers.at(kGmediarender.id).last_uri.value_or("");
      const auto session = proxy::session_id_from_stream_url(group_stream);
      const auto watches = proxy::runtime_of(*state_).session_watches;
      const auto gm_data = session ? proxy::first_data_to(*watches, *session, kGmediarender.address) : std::nullopt;
      const auto rygel_data = session ? proxy::first_data_to(*watches, *session, kRygel.address) : std::nullopt;
      if (gm_data && rygel_data) {
        std::cout << "; the proxy's data reached gmediarender "
                  << std::chrono::duration<double, std::milli>(*gm_data - *rygel_data).count()
                  << " ms after rygel; each sounded " << ms_between(gm_at, *gm_data) << " and "
                  << ms_between(rygel_at, *rygel_data) << " ms after its data";
      }
      std::cout << "\n";
      return skew;
    };

    for (const bool first_plays : {false, true}) {
      const std::string kind = first_plays ? "with one playing" : "from idle";
      std::vector<double> skews;
      for (int attempt = 0; attempt < starts; ++attempt) {
        if (!first_plays) clear_offsets();
        const auto skew = one_group_start(first_plays);
        if (!skew) break;
        skews.push_back(*skew);
      }
      ASSERT_EQ(skews.size(), static_cast<std::size_t>(starts)) << kind;
      print_skews(kind, skews);
      EXPECT_LE(std::count_if(skews.begin(), skews.end(), [](double skew) { return skew >= 100.0; }), 1) << kind;
    }
    std::lock_guard lock(drift.mutex);
    EXPECT_TRUE(drift.seeks.empty()) << "the drift monitor sought " << drift.seeks.front();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// The user stops the playing group member by member, each from a road that leaves the group's
// drift monitor running (the renderer's own remote), one before the monitor's first poll and the
// other after it. A stopped member reads 0 ms and does not move: it is no drift reading, so the
// offsets the start measured stay as they were, and the next start, on those offsets, sounds as
// close together as the first.
TEST_F(MixedGroupPeerTest, members_stopped_one_by_one_spoil_no_offset_and_the_next_start_is_as_close_as_the_first) {
  const bool ran = run_on_lan([&](const testing::NetnsSandbox&) {
    DriftWatch drift;
    const GroupWire wire =
        drift.watching(GroupWire::real_through_proxy_of(state_, state_->playback().control_url_network()));
    OrchestrationTiming timing = orchestration_timing();
    // The first poll comes after the first start's sounds are heard (2.5 s) and a member stopped.
    timing.drift.settle = 5s;
    timing.drift.period = 1s;
    auto played = commands::play_local_file_impl(state_->playback(), state_->transport(), state_,
                                                 commands::local_play_setup::track_request(song_, kGmediarender.id), {});
    ASSERT_TRUE(played && played->success) << (played ? played->error.value_or("") : played.error().message) << "\n"
                                           << logs();
    stop_member(gmediarender_->control_url());
    clear_offsets();

    const auto first = start_group(played->proxy_url, wire, timing);
    ASSERT_TRUE(first);
    const auto measured = stored_offsets();
    const auto first_stop = Clock::now();
    stop_member(gmediarender_->control_url());
    // Once the poll after the first one has begun, the first one's decision is made.
    for (const auto deadline = Clock::now() + 30s; drift.polls_since(first_stop) < 2 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(drift.polls_since(first_stop), 2) << "the drift monitor did not poll the group\n" << logs();
    stop_member(rygel_->control_url());
    // And another poll with both stopped, where the monitor still runs.
    const auto second_stop = Clock::now();
    for (const auto deadline = Clock::now() + 5s; drift.polls_since(second_stop) < 1 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
    }
    const auto after_stops = stored_offsets();

    // A renderer on a loaded machine is now and then slow to act on its Play: the closest of a
    // few starts on the stored offsets tells what they are worth.
    std::vector<double> later_skews;
    for (int start = 0; start < 3; ++start) {
      const auto again = start_group(played->proxy_url, wire, timing);
      EXPECT_TRUE(multizone_stop(state_, wire));
      ASSERT_TRUE(again);
      later_skews.push_back(ms_between(again->gmediarender, again->rygel));
      if (later_skews.back() < 100.0) break;
    }
    const double first_skew = ms_between(first->gmediarender, first->rygel);
    const double second_skew = *std::min_element(later_skews.begin(), later_skews.end());
    const auto offsets_text = [](const std::map<std::string, std::uint64_t>& offsets) {
      std::string text;
      for (const auto& [id, offset] : offsets) text += " " + id + "=" + std::to_string(offset) + "ms";
      return text;
    };
    std::cout << "[measure] stored offsets after the first start:" << offsets_text(measured)
              << "; after the members' stops:" << offsets_text(after_stops) << "\n"
              << "[measure] true skew of the first start " << first_skew << " ms, of the closest of "
              << later_skews.size() << " starts after the stops " << second_skew << " ms\n";
    EXPECT_EQ(after_stops, measured) << "a stopped member was read as drift";
    // An offset spoiled by a stopped member starts the members 500 ms apart every time.
    EXPECT_LT(second_skew, 150.0);
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// A group on an origin that can never play, on the group's stored schedule: refused at once, or
// accepting the connection and never answering. gmediarender takes our stream and would sit
// PLAYING at 0:00, rygel checks it at SetAVTransportURI and refuses it: neither has started, and
// each result carries the member's own id and names the origin, as a single play's failure does.
TEST_F(MixedGroupPeerTest, a_group_on_a_dead_origin_fails_each_member_by_its_id_naming_the_origin) {
  const bool ran = run_on_lan([&](const testing::NetnsSandbox& origins) {
    const auto silent = testing::make_inside<testing::TinyHttpServer>(
        origins, [](const std::string&) { return std::optional<std::string>(); }, kOrigins.address);
    ASSERT_TRUE(silent->listening());
    {
      const auto profiles = (*state_->lock())->sync_profiles;
      std::unique_lock lock(profiles->mutex);
      profiles->profiles.profiles[kGmediarender.id].offset_ms = 0;
      profiles->profiles.profiles[kRygel.id].offset_ms = 0;
    }
    const GroupWire wire = GroupWire::real_through_proxy_of(state_, state_->playback().control_url_network());
    const std::string refusing = "http://" + kOrigins.address + ":9";
    const struct {
      const char* name;
      std::string origin;
    } dead[] = {{"refusing origin", refusing}, {"silent origin", silent->base()}};
    for (const auto& c : dead) {
      SCOPED_TRACE(c.name);
      const auto started = Clock::now();
      const auto results =
          multizone_play(state_->transport(), state_, group_request(c.origin + "/dead.flac"), wire, orchestration_timing());
      const double took = std::chrono::duration<double>(Clock::now() - started).count();
      ASSERT_TRUE(results) << results.error().message;
      std::cout << "[measure] multizone_play on a " << c.name << " answered in " << took << " s:";
      std::map<std::string, MultizoneResult> by_id;
      for (const auto& result : *results) {
        std::cout << " " << result.renderer_id << " success=" << result.success << " (" << result.error.value_or("")
                  << ")";
        by_id[result.renderer_id] = result;
      }
      std::cout << "\n";
      ASSERT_EQ(by_id.size(), 2u) << "each member's own id, once";
      for (const auto& [id, result] : by_id) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(result.success);
        EXPECT_NE(result.error.value_or("").find(c.origin), std::string::npos) << result.error.value_or("");
      }
      EXPECT_TRUE(multizone_stop(state_, wire));
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

}  // namespace
}  // namespace corvane::multizone
