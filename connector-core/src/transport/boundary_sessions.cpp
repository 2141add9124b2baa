#include "transport/boundary_sessions.hpp"

#include <limits>

#include "logging/logging.hpp"

namespace corvane::boundary_machine {
namespace {

constexpr std::string_view kSessionsTarget = "corvane_connector_core::boundary_machine";

}  // namespace

void BoundarySessions::reset_boundary_session(std::string_view renderer_id) {
  auto sessions = sessions_.lock();
  // A poisoned table skips the reset: a claim then still succeeds.
  if (sessions.was_poisoned()) return;
  auto& entry = (*sessions)[std::string(renderer_id)];
  if (entry.session < std::numeric_limits<std::uint64_t>::max()) ++entry.session;
  entry.claimed_session.reset();
}

bool BoundarySessions::try_claim_boundary_advance(std::string_view renderer_id, std::string_view source) {
  auto sessions = sessions_.lock();
  // Without the session state a track end must not be lost; duplicates are left to the
  // transport events' own de-duplication.
  if (sessions.was_poisoned()) return true;
  auto found = sessions->find(renderer_id);
  if (found == sessions->end()) found = sessions->emplace(std::string(renderer_id), BoundarySession{1, {}}).first;
  auto& entry = found->second;
  if (entry.claimed_session == entry.session) {
    CORVANE_LOG_INFO(kSessionsTarget, "[BoundaryMachine] suppressed duplicate boundary advance renderer={} source={} session={}",
                     renderer_id, source, entry.session);
    return false;
  }
  entry.claimed_session = entry.session;
  CORVANE_LOG_DEBUG(kSessionsTarget, "[BoundaryMachine] claimed boundary advance renderer={} source={} session={}", renderer_id,
                    source, entry.session);
  return true;
}

}  // namespace corvane::boundary_machine
