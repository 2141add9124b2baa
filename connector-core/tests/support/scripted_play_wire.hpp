#pragma once
// A renderer scripted for the play road's wire, on a virtual clock: transport states are a
// timeline, answers of actions are queued, position times are scripted, and every pause moves
// time forward at once. Every request is recorded with the time it was sent.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "renderers/upnp/play_wire.hpp"

namespace corvane::play_test {

struct SentAction {
  std::string action;
  std::string arguments;
  std::uint64_t at_ms = 0;
};

class ScriptedRenderer {
 public:
  // The state from `from_ms` on (virtual time), until the next entry.
  void state_from(std::uint64_t from_ms, std::string state) {
    std::lock_guard lock(mutex_);
    timeline_[from_ms] = std::move(state);
  }
  // GetTransportInfo's CurrentTransportStatus from `from_ms` on; none is sent before the first.
  void status_from(std::uint64_t from_ms, std::string status) {
    std::lock_guard lock(mutex_);
    status_timeline_[from_ms] = std::move(status);
  }
  // Failures for the next requests of the action ("" succeeds); later requests succeed.
  void answers(const std::string& action, std::vector<std::string> failures) {
    std::lock_guard lock(mutex_);
    for (auto& failure : failures) queued_[action].push_back(std::move(failure));
  }
  // Every request of the action fails with this text.
  void always_fail(const std::string& action, std::string failure) {
    std::lock_guard lock(mutex_);
    always_[action] = std::move(failure);
  }
  void rel_time_from(std::uint64_t from_ms, std::uint64_t rel_time_ms) {
    std::lock_guard lock(mutex_);
    rel_times_[from_ms] = rel_time_ms;
  }
  // What GetPositionInfo adds: the track's duration and URI.
  void track(std::uint64_t duration_ms, std::string uri) {
    std::lock_guard lock(mutex_);
    duration_ms_ = duration_ms;
    track_uri_ = std::move(uri);
  }
  // The volumes GetVolume answers, one per request; the last one repeats.
  // The track URI from `from_ms` on (virtual time); before the first entry the one of track().
  void track_uri_from(std::uint64_t from_ms, std::string uri) {
    std::lock_guard lock(mutex_);
    uri_timeline_[from_ms] = std::move(uri);
  }

  // Each request takes this long: the clock moves on once it is answered.
  void request_takes(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    request_ms_ = ms;
  }

  void volumes(std::vector<int> answers) {
    std::lock_guard lock(mutex_);
    volumes_ = std::deque<int>(answers.begin(), answers.end());
  }
  // Moves virtual time on without a request.
  void advance(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    now_ms_ += ms;
  }

  std::uint64_t now_ms() const {
    std::lock_guard lock(mutex_);
    return now_ms_;
  }
  int count(const std::string& action) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& sent : sent_) n += sent.action == action ? 1 : 0;
    return n;
  }
  std::vector<SentAction> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& sent : sent_) names.push_back(sent.action);
    return names;
  }

  play_wire::PlayWire wire() {
    play_wire::PlayWire wire;
    wire.send = [this](const std::string&, std::string_view, std::string_view action, std::string_view arguments,
                       const play_wire::Cancellation&) { return send(std::string(action), std::string(arguments)); };
    wire.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms())); };
    wire.sleep = [this](std::chrono::milliseconds delay, const play_wire::Cancellation& token) {
      if (token && token->is_cancelled()) return false;
      std::lock_guard lock(mutex_);
      now_ms_ += static_cast<std::uint64_t>(delay.count());
      return true;
    };
    return wire;
  }

 private:
  Result<std::string> send(const std::string& action, const std::string& arguments) {
    std::lock_guard lock(mutex_);
    auto answered = answer(action, arguments);
    now_ms_ += request_ms_;
    return answered;
  }

  Result<std::string> answer(const std::string& action, const std::string& arguments) {
    sent_.push_back({action, arguments, now_ms_});
    if (const auto found = always_.find(action); found != always_.end()) return fail(found->second);
    if (auto& queue = queued_[action]; !queue.empty()) {
      const std::string failure = queue.front();
      queue.pop_front();
      if (!failure.empty()) return fail(failure);
    }
    if (action == "GetTransportInfo") {
      std::string status;
      for (const auto& [from, value] : status_timeline_) {
        if (from <= now_ms_) status = fmt::format("<CurrentTransportStatus>{}</CurrentTransportStatus>", value);
      }
      return fmt::format("<CurrentTransportState>{}</CurrentTransportState>{}", state_at(now_ms_), status);
    }
    if (action == "GetPositionInfo") {
      std::uint64_t rel = 0;
      for (const auto& [from, value] : rel_times_) {
        if (from <= now_ms_) rel = value;
      }
      const auto clock = [](std::uint64_t ms) {
        return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      };
      std::string uri = track_uri_;
      for (const auto& [from, value] : uri_timeline_) {
        if (from <= now_ms_) uri = value;
      }
      return fmt::format("<RelTime>{}</RelTime><TrackDuration>{}</TrackDuration><TrackURI>{}</TrackURI>", clock(rel),
                         clock(duration_ms_), uri);
    }
    if (action == "GetVolume") {
      const int volume = volumes_.empty() ? 0 : volumes_.front();
      if (volumes_.size() > 1) volumes_.pop_front();
      return fmt::format("<CurrentVolume>{}</CurrentVolume>", volume);
    }
    return std::string("<ok/>");
  }

  std::string state_at(std::uint64_t at) const {
    std::string state = "NO_MEDIA_PRESENT";
    for (const auto& [from, value] : timeline_) {
      if (from <= at) state = value;
    }
    return state;
  }

  mutable std::mutex mutex_;
  std::uint64_t now_ms_ = 0;
  std::uint64_t request_ms_ = 0;
  std::map<std::uint64_t, std::string> timeline_;
  std::map<std::uint64_t, std::string> status_timeline_;
  std::map<std::string, std::deque<std::string>> queued_;
  std::map<std::string, std::string> always_;
  std::map<std::uint64_t, std::uint64_t> rel_times_;
  std::uint64_t duration_ms_ = 0;
  std::string track_uri_;
  std::map<std::uint64_t, std::string> uri_timeline_;
  std::deque<int> volumes_;
  std::vector<SentAction> sent_;
};

}  // namespace corvane::play_test
