#pragma once
// The fuzz targets of corvane-fuzz, by name: each is its source's LLVMFuzzerTestOneInput
// (fuzz/<name>.cpp), renamed in the one unit the build writes of them all.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::fuzz {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const Target> targets();

}  // namespace corvane::fuzz
