#pragma once
// Work that waits for the main window's first paint of this run (the background pin check)
// without holding a thread: it is queued here and runs once the paint is reported. The
// application owns one gate for its life.

#include <functional>
#include <mutex>
#include <vector>

namespace corvane::ui_bundle {

class FirstPaintGate {
 public:
  // Runs `work` on the thread that reports the first paint, or at once when it was reported.
  void after_first_paint(std::function<void()> work);

  // The first paint of the run: runs the queued work once; later calls do nothing.
  void note_first_paint();

 private:
  std::mutex mutex_;
  bool painted_ = false;                       // guarded by mutex_
  std::vector<std::function<void()>> queued_;  // guarded by mutex_
};

}  // namespace corvane::ui_bundle
