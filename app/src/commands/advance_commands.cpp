#include "advance/advance_owner.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_listener.hpp"

namespace corvane::app::commands {

void observe_track_transition(CommandInvocation& invocation) {
  std::string renderer_id;
  std::optional<std::string> track_id;
  std::optional<std::string> source;
  ArgReader reader(invocation);
  reader.required("rendererId", renderer_id).optional("trackId", track_id).optional("source", source);
  if (reader.error()) return invocation.answer.reject(reader.error()->message);
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  answer_status(invocation.answer, advance_owner::track_transition::web::observe_track_transition_from_web(
                                       invocation.context.state->transport_listener(), std::move(renderer_id),
                                       std::move(track_id), std::move(source)));
}

}  // namespace corvane::app::commands
