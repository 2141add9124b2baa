#pragma once
// The scan generation: a counter shared by a scan and its drain. Work claimed under one value
// is committed only while the counter still has it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvane::local::jobs {

class ScanGenerationFence {
 public:
  ScanGenerationFence() : value_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  // Copies share the counter.
  std::uint64_t current() const { return value_->load(); }
  void advance() const { value_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

}  // namespace corvane::local::jobs
