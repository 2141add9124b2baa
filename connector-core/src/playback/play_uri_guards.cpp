#include "playback/play_uri_guards.hpp"

namespace corvane::play_uri_guards {

InFlightPlay::InFlightPlay(std::string renderer_id, std::string uri, std::uint64_t generation)
    : renderer_id_(std::move(renderer_id)), uri_(std::move(uri)), generation_(generation) {}

std::uint64_t InFlightPlay::age_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
}

void InFlightPlay::finish(Status result) {
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
  }
  finished_.notify_all();
}

Status InFlightPlay::wait() const {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

bool InFlightPlay::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, limit, [&] { return result_.has_value(); });
}

Admission PlayUriGuards::arm_play_uri_inflight(std::string_view renderer_id, std::string_view uri) {
  return arm(renderer_id, uri, true);
}

Admission PlayUriGuards::arm_superseding_play(std::string_view renderer_id, std::string_view uri) {
  return arm(renderer_id, uri, false);
}

Admission PlayUriGuards::arm(std::string_view renderer_id, std::string_view uri, bool may_join) {
  Admission admission;
  {
    // A poisoned registry is taken over: it only ever holds whole entries.
    auto plays = plays_.lock();
    const auto found = plays->latest.find(renderer_id);
    if (may_join && found != plays->latest.end() && found->second->uri() == uri) {
      admission.play = found->second;
      admission.joins_running = true;
      return admission;
    }
    if (found != plays->latest.end()) admission.superseded = found->second;
    admission.play = std::make_shared<InFlightPlay>(std::string(renderer_id), std::string(uri), plays->next_generation++);
    plays->latest[std::string(renderer_id)] = admission.play;
  }
  if (admission.superseded) admission.superseded->cancellation()->cancel();
  return admission;
}

bool PlayUriGuards::is_current(const InFlightPlay& play) {
  if (play.cancellation()->is_cancelled()) return false;
  auto plays = plays_.lock();
  const auto found = plays->latest.find(play.renderer_id());
  return found != plays->latest.end() && found->second->generation() == play.generation();
}

void PlayUriGuards::clear_play_uri_guards(const std::shared_ptr<InFlightPlay>& play, Status result) {
  {
    auto plays = plays_.lock();
    const auto found = plays->latest.find(play->renderer_id());
    if (found != plays->latest.end() && found->second == play) plays->latest.erase(found);
  }
  play->finish(std::move(result));
}

void PlayUriGuards::record_play_ok(std::string_view renderer_id) {
  auto times = play_ok_times_.lock();
  (*times)[std::string(renderer_id)] = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> PlayUriGuards::last_play_ok(std::string_view renderer_id) {
  auto times = play_ok_times_.lock();
  const auto found = times->find(renderer_id);
  if (found == times->end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane::play_uri_guards
