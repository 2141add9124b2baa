#pragma once
// The fake renderer's device: its configuration, the documents it serves and the state its
// SOAP actions act on. Transport is in server.cpp and ssdp.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/event_log.hpp"
#include "stream_fetcher.hpp"
#include "transport_clock.hpp"

namespace corvane::fake_renderer {

// Misbehaviour on demand, set by flags at start or later by POST /fake/behaviour with one
// "name=value" line per setting ("reset" clears everything).
struct Behaviour {
  // fault-once=Action=code: the next answers of Action are these faults, one each;
  // fail-first=Action=N[:code] queues N of them (code 501 when not given).
  std::map<std::string, std::vector<int>> fault_queue;
  // load-ms: TRANSITIONING this long after SetAVTransportURI; never-load: for good.
  std::chrono::milliseconds load_time{0};
  bool never_load = false;
  // start-ms: TRANSITIONING this long after Play before it plays.
  std::chrono::milliseconds start_time{0};
  // wedge-plays=N: the next N Plays are accepted and leave the renderer TRANSITIONING for good.
  int wedge_plays = 0;
  // reject-play: Play ends in STOPPED, as when a renderer refuses the stream.
  bool reject_play = false;
  // never-play: every Play (AVTransport) and every start of an OpenHome track is accepted,
  // the stream is fetched, and the renderer never reports playing (TRANSITIONING, or
  // "Buffering" on OpenHome).
  bool never_play = false;
  // no-fetch: Play and SetAVTransportURI are accepted and the stream is never fetched, as a
  // renderer that cannot reach the stream's host.
  bool no_fetch = false;
  // hang=Action ("*": every action): the request is read and never answered.
  std::set<std::string> hang;
  // garble=Action=kind: empty-500, not-xml, other-action or huge (a 10 MB body).
  std::map<std::string, std::string> garble;
  // delay=Action=ms: that action's answers wait this long first.
  std::map<std::string, std::chrono::milliseconds> delays;
  // fault-on=Action=code: every answer of Action is this fault until reset (Pause refused,
  // GetTransportInfo or GetPositionInfo failing).
  std::map<std::string, int> faults;
  // fixed-volume: SetVolume is accepted and GetVolume answers 0 (a fixed output level).
  bool fixed_volume = false;
  // volume-delay-ms: a SetVolume takes effect this long after its answer.
  std::chrono::milliseconds volume_delay{0};
  // start-latency-ms: a Play from a stopped or loaded track answers PLAYING at once and the
  // track is heard (its clock runs) this long after the Play arrived.
  std::chrono::milliseconds start_latency{0};
  // next-mode: what the renderer does at the end of a track with a queued SetNext URI:
  //   gapless        moves on to it at once, staying PLAYING (the default)
  //   transitioning  loads it in TRANSITIONING for next-pass-ms, then plays it
  //   stopped        loads it, reports STOPPED for next-pass-ms, then plays it
  //   load-stop      loads it and stops there; a Play starts it
  //   ignore         never fetches it and stops at the end of the current track
  std::string next_mode = "gapless";
  std::chrono::milliseconds next_pass{1000};
  // prefetch-ms: the queued URI is fetched this long before the current track ends.
  std::chrono::milliseconds prefetch{5000};
  // freeze-near-end-ms: the position freezes this long before the end while PLAYING.
  std::chrono::milliseconds freeze_near_end{0};
};

struct Config {
  std::string friendly_name = "Fake Renderer";
  std::string udn = "uuid:6a1f1c7e-2d3b-4e8a-9f00-00000000fa4e";
  std::string manufacturer = "Corvane Test Peers";
  std::string model_name = "Fake Renderer 1";
  std::string model_number = "1";
  std::vector<std::string> sink_protocols = {
      "http-get:*:audio/flac:*", "http-get:*:audio/x-flac:*", "http-get:*:audio/mpeg:*",
      "http-get:*:audio/wav:*",  "http-get:*:audio/L16;rate=44100;channels=2:*"};
  bool openhome = false;
  // Without it (--openhome-only) the device has no AVTransport service, as OpenHome-only
  // renderers do.
  bool avtransport = true;
  bool set_next = true;
  // Every SOAP answer waits this long first.
  std::chrono::milliseconds answer_delay{0};
  // The description waits this long (a renderer that accepts and stalls).
  std::chrono::milliseconds description_delay{0};
  // Action name -> UPnP error code answered as a SOAP fault instead of running the action.
  std::map<std::string, int> faults;
  std::string bind_address = "0.0.0.0";
  // The address put in LOCATION; the bind address when empty (and that is not 0.0.0.0).
  std::string advertise_address;
  // Where the description is served (a device found only at a less common path).
  std::string description_path = "/description.xml";
  std::uint16_t http_port = 0;
  // JSON lines of every request, action and stream fetch (see shared/event_log.hpp).
  std::string log_path;
  // Range header sent with every stream fetch ("bytes=0-"), none when empty.
  std::string fetch_range;
  std::uint16_t ssdp_port = 1900;
  bool ssdp = true;
  std::chrono::seconds notify_interval{30};
  int max_age = 1800;
  Behaviour behaviour;
  // A KEF W2 speaker's own JSON volume interface (/api/getData, /api/setData) beside UPnP:
  // "ok", or misbehaving "wrong-shape", "error500", "hang". Empty: no such interface.
  std::string kef_mode;
};

// Reads --flags and, with --config FILE, a JSON object with the same names (flags win when
// given after it). Returns an error text on a bad flag.
std::optional<std::string> parse_arguments(int argc, char** argv, Config& config);

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/xml; charset=\"utf-8\"";
  std::string body;
  // Never answered: the server holds the connection until it stops.
  bool hang = false;
};

class OpenHome;

class Device {
 public:
  explicit Device(Config config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Config& config() const { return config_; }
  void set_location_base(std::string base);  // "http://host:port"
  std::string location() const;

  HttpAnswer get(const std::string& path);
  HttpAnswer soap(const std::string& path, const std::string& soap_action, const std::string& body);

  // The device types and service types this device announces.
  std::vector<std::string> notification_types() const;

  // Counts M-SEARCH answers sent, so tests can tell silence from a refused answer.
  void note_search_answered() { ++search_answers_; }

 private:
  struct Transport {
    std::string state = "NO_MEDIA_PRESENT";
    std::string uri;
    std::string metadata;
    std::string next_uri;
    std::string next_metadata;
    // While TRANSITIONING: the state it reaches, and when (max: never).
    std::string settles_to;
    std::chrono::steady_clock::time_point settles_at{};
    // The current track's start was logged; the queued track's prefetch began.
    bool track_started = false;
    bool prefetch_started = false;
    bool frozen_near_end = false;
  };

  std::string description() const;
  std::string scpd(const std::string& service) const;
  HttpAnswer status_json();
  HttpAnswer kef_api(const std::string& path, const std::string& body);
  HttpAnswer avtransport(const std::string& action, const std::map<std::string, std::string>& args);
  HttpAnswer rendering_control(const std::string& action, const std::map<std::string, std::string>& args);
  HttpAnswer connection_manager(const std::string& action, const std::map<std::string, std::string>& args);
  HttpAnswer openhome_volume(const std::string& action, const std::map<std::string, std::string>& args);
  HttpAnswer control(const std::string& path, const std::string& action,
                     const std::map<std::string, std::string>& args);

  // The current track ends (or hands over to a queued next one) once the clock reaches its
  // duration.
  void advance_at_end_locked();
  void start_track_locked(std::string uri, std::string metadata);
  // The track is heard from `at` on: the clock runs from then and "track_start" is logged
  // once per track.
  void begin_audible_locked(std::chrono::steady_clock::time_point at);
  void log_instant_locked(std::string_view kind, const std::string& uri, std::chrono::steady_clock::time_point at);
  // Prefetch of the queued track and the freeze near the end, as the clock runs.
  void watch_track_end_locked();
  // Keeps the transport moving in real time, so ends and starts happen when they are due and
  // not only when a request looks.
  void tick_loop(std::stop_token stop);
  // Counts the action and answers for it when the behaviour says to misbehave.
  std::optional<HttpAnswer> misbehave(const std::string& action);
  HttpAnswer configure(const std::string& body);
  void settle_locked();
  // Starts fetching the current URI unless the behaviour says the renderer never fetches.
  void start_fetch_locked(std::uint64_t from = 0);
  void enter_transition_locked(std::string settles_to, std::chrono::milliseconds after, bool forever);

  const Config config_;
  peers::EventLog log_;
  std::unique_ptr<OpenHome> openhome_;  // Product, Playlist, Info and Time with --openhome
  mutable std::mutex mutex_;  // guards everything below
  std::string location_base_;
  Transport transport_;
  Behaviour behaviour_;
  std::map<std::string, std::uint64_t> action_counts_;
  int volume_ = 30;
  std::optional<int> pending_volume_;
  std::chrono::steady_clock::time_point pending_volume_at_{};
  bool mute_ = false;
  TransportClock clock_;   // AVTransport's track clock, thread-safe on its own
  StreamFetcher fetcher_;  // AVTransport's fetch
  StreamFetcher prefetcher_;  // the queued track's fetch ahead of its start
  std::atomic<std::uint64_t> search_answers_{0};
  std::jthread ticker_;  // last: stops first
};

}  // namespace corvane::fake_renderer
