#pragma once
// A set that remembers at most a fixed number of keys, forgetting the least recently seen one
// first: for warn-once and seen-before memories fed by outside input, which must not grow with
// what a peer chooses to send. Not thread-safe; its owner guards it.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

class RecentSet {
 public:
  explicit RecentSet(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Marks `key` as just seen; true when it was not remembered (new, or forgotten meanwhile).
  bool insert(std::string_view key) {
    if (const auto found = index_.find(std::string(key)); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      return false;
    }
    if (index_.size() >= capacity_) {
      index_.erase(order_.back());
      order_.pop_back();
    }
    order_.emplace_front(key);
    index_.emplace(order_.front(), order_.begin());
    return true;
  }

  bool contains(std::string_view key) const { return index_.contains(std::string(key)); }
  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::list<std::string> order_;  // most recently seen first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

}  // namespace corvane
