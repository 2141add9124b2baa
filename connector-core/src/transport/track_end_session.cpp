#include "transport/track_end_session.hpp"

namespace corvane::transport_events {

std::optional<TrackEndSession::Instant> TrackEndSession::read(std::string_view renderer_id,
                                                              std::optional<Instant> Marks::* mark) const {
  std::lock_guard lock(mutex_);
  const auto found = renderers_.find(renderer_id);
  if (found == renderers_.end()) return std::nullopt;
  return found->second.*mark;
}

void TrackEndSession::write(std::string_view renderer_id, std::optional<Instant> Marks::* mark,
                            std::optional<Instant> at) {
  std::lock_guard lock(mutex_);
  auto found = renderers_.find(renderer_id);
  if (found == renderers_.end()) {
    if (!at) return;
    found = renderers_.emplace(std::string(renderer_id), Marks{}).first;
  }
  found->second.*mark = at;
}

void TrackEndSession::mark_wall_start(std::string_view renderer_id, Instant at) {
  write(renderer_id, &Marks::wall_start, at);
}
void TrackEndSession::mark_user_stop(std::string_view renderer_id, Instant at) {
  write(renderer_id, &Marks::user_stop, at);
}
void TrackEndSession::mark_end_emitted(std::string_view renderer_id, Instant at) {
  write(renderer_id, &Marks::end_emitted, at);
}
std::optional<TrackEndSession::Instant> TrackEndSession::wall_start(std::string_view renderer_id) const {
  return read(renderer_id, &Marks::wall_start);
}
std::optional<TrackEndSession::Instant> TrackEndSession::user_stop(std::string_view renderer_id) const {
  return read(renderer_id, &Marks::user_stop);
}
std::optional<TrackEndSession::Instant> TrackEndSession::end_emitted(std::string_view renderer_id) const {
  return read(renderer_id, &Marks::end_emitted);
}

void TrackEndSession::clear(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  const auto found = renderers_.find(renderer_id);
  if (found == renderers_.end()) return;
  found->second.user_stop.reset();
  found->second.end_emitted.reset();
  if (!found->second.wall_start) renderers_.erase(found);
}

}  // namespace corvane::transport_events
