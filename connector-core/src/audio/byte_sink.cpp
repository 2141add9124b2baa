#include "audio/byte_sink.hpp"

#include <cstring>

namespace corvane::audio {

Status StringBodyWriter::write(std::span<const std::uint8_t> bytes) {
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

Status StringBodyWriter::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) return fail("overwrite past the end of the body");
  std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace corvane::audio
