#pragma once
// The plain-advance marks and confirmation watches of one program: a boundary track end marks
// the renderer, the next play request takes the mark and starts a watch with a fresh
// generation, and a newer watch or a user stop or pause makes the older one stale. The
// transport side owns the one instance, so the track-end gate, the play road and the
// confirmation task all see the same marks, and a test that builds its own transport side starts
// from none. Safe from any thread; guards itself.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::plain_advance_confirm {

class PlainAdvanceWatches {
 public:
  // Marks a plain advance pending on the renderer; the generation it took.
  std::uint64_t mark_pending(std::string_view renderer_id);
  // The renderer's pending mark, taken once; nothing when none or poisoned.
  std::optional<std::uint64_t> take_pending(std::string_view renderer_id);
  // Takes the next generation and makes it the renderer's watch.
  std::uint64_t begin_watch(std::string_view renderer_id);
  // Whether `generation` is still the renderer's watch; false when poisoned.
  bool is_current_watch(std::string_view renderer_id, std::uint64_t generation);
  // Drops the renderer's mark and watch.
  void cancel(std::string_view renderer_id);

 private:
  using GenerationMap = PoisonMutex<std::map<std::string, std::uint64_t, std::less<>>>;

  static void put(GenerationMap& map, std::string_view renderer_id, std::uint64_t generation);
  static std::optional<std::uint64_t> take(GenerationMap& map, std::string_view renderer_id);

  GenerationMap pending_;
  GenerationMap watches_;
  std::atomic<std::uint64_t> next_generation_{0};
};

}  // namespace corvane::plain_advance_confirm
