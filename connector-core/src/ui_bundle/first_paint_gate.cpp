#include "ui_bundle/first_paint_gate.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace corvane::ui_bundle {
namespace {

struct FirstPaintGate {
  std::mutex mutex;
  bool painted = false;                       // guarded by mutex
  std::vector<std::function<void()>> queued;  // guarded by mutex
};

FirstPaintGate& gate() {
  static FirstPaintGate instance;
  return instance;
}

}  // namespace

void after_first_paint(std::function<void()> work) {
  {
    std::lock_guard lock(gate().mutex);
    if (!gate().painted) {
      gate().queued.push_back(std::move(work));
      return;
    }
  }
  work();
}

void note_first_paint() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(gate().mutex);
    if (gate().painted) return;
    gate().painted = true;
    ready.swap(gate().queued);
  }
  for (auto& work : ready) work();
}

}  // namespace corvane::ui_bundle
