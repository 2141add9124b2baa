#pragma once
// A data directory with a live catalogue for the cover tests, and real images made by libvips.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../local_library/local_core_test_support.hpp"
#include "lib/vips/image.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::cover_test {

inline std::string image_bytes(int width, int height, int bands, vips::Format format) {
  auto encoded = vips::encode_gradient_image(width, height, bands, format);
  EXPECT_TRUE(encoded.ok()) << encoded.error().message;
  if (!encoded) return {};
  return std::string(encoded->begin(), encoded->end());
}

inline std::span<const std::uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The catalogue of a started engine in the test's own data directory.
class CatalogueTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    auto opened = local_core_adapter::local_core(core());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    engine_ = *opened;
  }
  void TearDown() override {
    engine_.reset();
    LocalCoreTest::TearDown();
  }
  void exec(const std::string& sql) {
    auto ran = engine_->with_write_connection([&](sqlite::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(ran.ok()) << ran.error().message << " in " << sql;
  }
  template <typename T>
  T query(const std::string& sql) {
    auto got = engine_->with_write_connection([&](sqlite::Database& db) { return db.query_one<T>(sql); });
    EXPECT_TRUE(got.ok()) << got.error().message << " in " << sql;
    return got ? *got : T{};
  }
  local_core_adapter::SharedLibrary engine_;
};

}  // namespace corvane::cover_test
