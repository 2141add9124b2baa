#include "corvane-local/scanner/path_key_set.hpp"

#include <functional>

namespace corvane::local::scanner {

std::uint64_t PathKeySet::digest(std::string_view key) {
  const std::uint64_t value = std::hash<std::string_view>()(key);
  return value == 0 ? 1 : value;
}

std::size_t PathKeySet::home(std::uint64_t digest) const {
  // The digests of similar paths can share low bits: a multiplicative mix spreads them.
  return static_cast<std::size_t>((digest * 0x9e3779b97f4a7c15ull) >> 7) & (slots_.size() - 1);
}

bool PathKeySet::contains(std::string_view key) const {
  if (slots_.empty()) return false;
  const std::uint64_t wanted = digest(key);
  for (std::size_t at = home(wanted);; at = (at + 1) & (slots_.size() - 1)) {
    if (slots_[at] == wanted) return true;
    if (slots_[at] == 0) return false;
  }
}

bool PathKeySet::insert(std::string_view key) {
  if ((size_ + 1) * 5 > slots_.size() * 4) grow();
  const std::uint64_t wanted = digest(key);
  for (std::size_t at = home(wanted);; at = (at + 1) & (slots_.size() - 1)) {
    if (slots_[at] == wanted) return false;
    if (slots_[at] == 0) {
      slots_[at] = wanted;
      ++size_;
      return true;
    }
  }
}

void PathKeySet::erase(std::string_view key) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t wanted = digest(key);
  std::size_t hole = home(wanted);
  while (slots_[hole] != wanted) {
    if (slots_[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  // Later entries of the run move back into the hole unless their home lies after it.
  for (std::size_t at = (hole + 1) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const std::size_t wanted_home = home(slots_[at]);
    const bool home_after_hole = ((at - wanted_home) & mask) < ((at - hole) & mask);
    if (home_after_hole) continue;
    slots_[hole] = slots_[at];
    hole = at;
  }
  slots_[hole] = 0;
  --size_;
}

void PathKeySet::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t value : old) {
    if (value == 0) continue;
    std::size_t at = home(value);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = value;
  }
}

}  // namespace corvane::local::scanner
