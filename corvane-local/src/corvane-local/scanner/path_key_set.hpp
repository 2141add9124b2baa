#pragma once
// A compact set of path texts, for the sets a scan keeps per file or per folder.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::local::scanner {

// Path texts a scan has seen, kept as 64-bit digests in one open-addressed table: a scan of a
// large library holds one per file, and the keys themselves, or a node per digest, would make
// its memory grow with the library many times over.
class PathKeySet {
 public:
  // True when the key was not there yet.
  bool insert(std::string_view key);
  void erase(std::string_view key);
  bool contains(std::string_view key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets every key and gives the table's memory back.
  void clear() {
    slots_ = {};
    size_ = 0;
  }

 private:
  // 0 marks a free slot, so a key whose digest is 0 is stored as 1.
  static std::uint64_t digest(std::string_view key);
  std::size_t home(std::uint64_t digest) const;
  void grow();

  std::vector<std::uint64_t> slots_;  // a power of two long, at most four fifths full
  std::size_t size_ = 0;
};

}  // namespace corvane::local::scanner
