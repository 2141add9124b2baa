#include "playback/queued_setnext.hpp"

#include "state/app_state_lock.hpp"

namespace corvane::setnext_boundary {

std::optional<QueuedSetNext> queued_setnext_from(const renderer::Renderer& renderer) {
  if (!renderer.queued_next_uri || renderer.queued_next_uri->empty()) return std::nullopt;
  QueuedSetNext queued;
  queued.next_uri = *renderer.queued_next_uri;
  const auto& source = renderer.queued_next_source_uri;
  queued.track_uri = (source && !source->empty()) ? *source : queued.next_uri;
  queued.title = renderer.queued_next_title;
  queued.artist = renderer.queued_next_text_a;
  queued.album = renderer.queued_next_text_b.value_or(std::string());
  queued.art_url = renderer.queued_next_text_c;
  queued.track_param_code = renderer.queued_next_number_a.value_or(6);
  queued.duration_secs = renderer.queued_next_number_b.value_or(0);
  return queued;
}

void clear_queued_fields(renderer::Renderer& renderer) {
  renderer.queued_next_uri.reset();
  renderer.queued_next_source_uri.reset();
  renderer.queued_next_title.reset();
  renderer.queued_next_text_a.reset();
  renderer.queued_next_text_b.reset();
  renderer.queued_next_text_c.reset();
  renderer.queued_next_number_a.reset();
  renderer.queued_next_number_b.reset();
}

void clear_queued_setnext(app_state_lock::AppStateLock& state, std::string_view renderer_id) {
  auto locked = state.lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found != (*locked)->renderers.end()) clear_queued_fields(found->second);
}

std::optional<QueuedSetNext> read_queued_setnext(app_state_lock::AppStateLock& state, std::string_view renderer_id) {
  auto locked = state.lock();
  if (!locked) return std::nullopt;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return std::nullopt;
  return queued_setnext_from(found->second);
}

}  // namespace corvane::setnext_boundary
