#pragma once
// The fake renderer's OpenHome face: Product, Playlist, Info and Time services over one
// playlist, answering as an OpenHome renderer does (ids that are never reused, SeekId starting
// the track, TransportState "Playing"/"Paused"/"Stopped", IdArray as base64 of big-endian ids,
// ReadList as an escaped TrackList document). It fetches the current track while it plays.
// Its actions are logged by the device; its fetches go to the same event log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device.hpp"
#include "shared/event_log.hpp"
#include "stream_fetcher.hpp"

namespace corvane::fake_renderer {

class OpenHome {
 public:
  struct Identity {
    std::string manufacturer;
    std::string model;
    std::string friendly_name;
  };

  OpenHome(Identity identity, peers::EventLog& log, std::string fetch_range);
  ~OpenHome();
  OpenHome(const OpenHome&) = delete;
  OpenHome& operator=(const OpenHome&) = delete;

  // Service types and description <service> elements of the services served here.
  static std::vector<std::string> service_types();
  static std::string description_services();

  // The SCPD for "/<Service>/scpd.xml" of a service served here, or nothing.
  static std::optional<std::string> scpd_for_path(std::string_view path);
  // Whether "/<Service>/control" is a control URL served here.
  static bool serves_control(std::string_view path);

  // With `never_play`, a started track is fetched but stays "Buffering".
  HttpAnswer control(std::string_view path, const std::string& action,
                     const std::map<std::string, std::string>& args, bool never_play);

  // Adds an "openhome" object (state, current id and URI, playlist, fetch counters).
  void add_status(nlohmann::ordered_json& status) const;

 private:
  struct Track {
    std::uint32_t id;
    std::string uri;
    std::string metadata;
  };

  HttpAnswer product(const std::string& action, const std::map<std::string, std::string>& args);
  HttpAnswer playlist(const std::string& action, const std::map<std::string, std::string>& args, bool never_play);
  HttpAnswer info(const std::string& action);
  HttpAnswer time(const std::string& action);

  std::vector<Track>::const_iterator find_locked(std::uint32_t id) const;
  const Track* current_locked() const;
  void start_locked(std::uint32_t id, bool never_play);
  void stop_locked();
  void changed_locked() { ++id_array_token_; }
  std::uint32_t seconds_locked() const;

  const Identity identity_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Track> tracks_;
  std::uint32_t next_id_ = 1;
  std::uint32_t current_id_ = 0;
  std::uint32_t id_array_token_ = 0;
  std::string state_ = "Stopped";
  std::chrono::steady_clock::time_point started_{};
  std::chrono::seconds elapsed_before_{0};
  bool standby_ = false;
  std::uint32_t tracks_started_ = 0;
  StreamFetcher fetcher_;
};

}  // namespace corvane::fake_renderer
