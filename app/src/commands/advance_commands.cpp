#include "advance/advance_owner.hpp"
#include "commands/command_bodies.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::commands {

void observe_track_transition(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.state || !invocation.context.transport) return invocation.answer.reject(kNoStateText);
  answer_status(invocation.answer, advance_owner::track_transition::web::observe_track_transition_from_web(
                                       *invocation.context.transport, args.get<std::string>("rendererId"),
                                       args.find<std::string>("trackId"), args.find<std::string>("source")));
}

}  // namespace corvane::app::commands
