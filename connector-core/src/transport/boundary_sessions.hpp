#pragma once
// One native advance per renderer and track session, for one program. The transport side
// owns the one instance, so a test that builds its own transport side starts from none. Safe from any
// thread; guards itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::boundary_machine {

class BoundarySessions {
 public:
  // Starts a new track session for the renderer.
  void reset_boundary_session(std::string_view renderer_id);
  // True when this call claimed the current session's advance; of two concurrent claims exactly
  // one wins.
  bool try_claim_boundary_advance(std::string_view renderer_id, std::string_view source);

 private:
  struct BoundarySession {
    std::uint64_t session = 0;
    std::optional<std::uint64_t> claimed_session;
  };
  PoisonMutex<std::map<std::string, BoundarySession, std::less<>>> sessions_;
};

}  // namespace corvane::boundary_machine
