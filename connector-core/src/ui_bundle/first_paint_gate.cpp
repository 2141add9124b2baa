#include "ui_bundle/first_paint_gate.hpp"

#include <utility>

namespace corvane::ui_bundle {

void FirstPaintGate::after_first_paint(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!painted_) {
      queued_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void FirstPaintGate::note_first_paint() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (painted_) return;
    painted_ = true;
    ready.swap(queued_);
  }
  // Outside the lock: queued work may queue more, which then runs at once.
  for (auto& work : ready) work();
}

}  // namespace corvane::ui_bundle
