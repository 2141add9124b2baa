#pragma once
// Where a conversion writes its output, in order, as it produces it: a response body, a
// cache entry or a file. A sink that fails ends the conversion with its error.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace corvane::audio {

using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;

// A whole body being written once: appended to, and patched where a header's sizes are known
// only at the end.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  // Replaces bytes already written, from `offset` on.
  virtual Status overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t size() const = 0;
};

// A body kept in memory (tests, fuzzing, measurements of a conversion alone).
class StringBodyWriter final : public BodyWriter {
 public:
  Status write(std::span<const std::uint8_t> bytes) override;
  Status overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Appends to the writer.
inline ByteSink sink_into(BodyWriter& writer) {
  return [&writer](std::span<const std::uint8_t> bytes) { return writer.write(bytes); };
}

}  // namespace corvane::audio
