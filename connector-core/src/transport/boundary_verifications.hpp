#pragma once
// The running SetNext hand-off verifications of one program, one at most per renderer. The
// transport side owns the one instance, so a verification task, the track-end gate and the
// web view's reload gate all see the same marks, and a test that builds its own transport side
// starts from none. Safe from any thread; guards itself.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::setnext_boundary {

// An entry this old no longer counts as active (it still refuses a second begin).
inline constexpr std::chrono::seconds kVerifyActiveWindow{7};
// The active window, at its ratio to an overridden boundary window.
std::chrono::milliseconds verify_active_window();

class BoundaryVerifications {
 public:
  // False when the renderer already has a verification, or the marks are poisoned.
  bool begin(std::string_view renderer_id);
  void end(std::string_view renderer_id);
  // Whether the renderer's verification began less than the window ago; false when poisoned.
  bool is_active(std::string_view renderer_id);
  // Whether any renderer's verification began less than the window ago; false when poisoned.
  bool any_active();

 private:
  PoisonMutex<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>> began_;
};

}  // namespace corvane::setnext_boundary
