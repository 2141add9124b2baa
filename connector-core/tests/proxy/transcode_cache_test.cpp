#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "proxy/transcode_cache.hpp"

namespace corvane::proxy {
namespace {

class TranscodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("cache-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  TranscodeCacheLimits limits(std::uint64_t memory, std::uint64_t disk, std::uint64_t spill) const {
    return {memory, disk, spill, dir_ / "spill"};
  }

  static TranscodeCache::Conversion writes(std::string text, std::atomic<int>* runs = nullptr) {
    return [text = std::move(text), runs](audio::BodyWriter& out) {
      if (runs) ++*runs;
      return out.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
  }

  static std::string whole(const CachedBodyHandle& body) { return body->read(0, body->size()).value(); }

  std::filesystem::path dir_;
};

TEST_F(TranscodeCacheTest, ConcurrentRequestsForOneKeyConvertOnce) {
  TranscodeCache cache(limits(1 << 20, 1 << 20, 1 << 20));
  std::atomic<int> runs{0};
  const auto slow = [&](audio::BodyWriter& out) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return out.write(std::span(reinterpret_cast<const std::uint8_t*>("body"), 4));
  };
  std::vector<std::thread> threads;
  std::atomic<int> converted{0};
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto outcome = cache.get_or_convert("s:AiffToFlac", slow);
      if (outcome && whole(outcome->body) == "body") ++served;
      if (outcome && outcome->converted) ++converted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(converted.load(), 1);
  EXPECT_EQ(served.load(), 8);
  EXPECT_FALSE(cache.get_or_convert("s:AiffToFlac", slow)->converted);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TranscodeCacheTest, AFailedConversionReachesEveryWaiterAndCachesNothing) {
  TranscodeCache cache(limits(1 << 20, 1 << 20, 1 << 20));
  std::atomic<int> runs{0};
  const auto failing = [&](audio::BodyWriter& out) -> Status {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)out.write(std::span(reinterpret_cast<const std::uint8_t*>("partial"), 7));
    return fail("read DSD data: Input/output error");
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto outcome = cache.get_or_convert("k", failing);
      if (!outcome && outcome.error().message == "read DSD data: Input/output error") ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(cache.entries(), 0u);
  // The next request converts again.
  auto retry = cache.get_or_convert("k", writes("whole"));
  ASSERT_TRUE(retry.ok());
  EXPECT_TRUE(retry->converted);
  EXPECT_EQ(whole(retry->body), "whole");
}

TEST_F(TranscodeCacheTest, TheLeastRecentlyUsedBodyGoesWhenTheBoundIsPassed) {
  TranscodeCache cache(limits(10, 1 << 20, 10));
  ASSERT_TRUE(cache.get_or_convert("a", writes("aaaa")).ok());
  ASSERT_TRUE(cache.get_or_convert("b", writes("bbbb")).ok());
  ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recent
  ASSERT_TRUE(cache.get_or_convert("c", writes("cccc")).ok());
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_NE(cache.get("a"), nullptr);
  EXPECT_NE(cache.get("c"), nullptr);
  EXPECT_EQ(cache.memory_bytes(), 8u);
  // After eviction a request converts again, and correctly.
  std::atomic<int> runs{0};
  auto again = cache.get_or_convert("b", writes("BBBB", &runs));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(whole(again->body), "BBBB");
}

TEST_F(TranscodeCacheTest, LargeBodiesLiveInPrivateUnnamedFilesAndOutliveTheirEviction) {
  TranscodeCache cache(limits(64, 100, 16));
  std::string big(60, 'x');
  big[0] = 'H';
  auto first = cache.get_or_convert("big", [&](audio::BodyWriter& out) -> Status {
    if (auto written = out.write(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())); !written) {
      return written;
    }
    // A header patched at the end, after the body moved to its file.
    return out.overwrite(0, std::span(reinterpret_cast<const std::uint8_t*>("R"), 1));
  });
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(first->body->in_memory());
  EXPECT_EQ(whole(first->body), "R" + big.substr(1));
  EXPECT_EQ(first->body->read(58, 10).value(), "xx");
  EXPECT_EQ(cache.disk_bytes(), 60u);
  EXPECT_EQ(cache.memory_bytes(), 0u);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "spill").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The file has no name: nothing is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "spill"));

  // A second large body passes the disk bound: the first goes, yet its holder still reads it.
  ASSERT_TRUE(cache.get_or_convert("big2", writes(std::string(50, 'y'))).ok());
  EXPECT_EQ(cache.get("big"), nullptr);
  EXPECT_EQ(whole(first->body), "R" + big.substr(1));
  // A body larger than the whole bound is served but never kept.
  auto huge = cache.get_or_convert("huge", writes(std::string(200, 'z')));
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->body->size(), 200u);
  EXPECT_EQ(cache.get("huge"), nullptr);
}

TEST(TranscodeCacheKey, SessionAndRoute) { EXPECT_EQ(transcode_cache_key("abc", "DsdToPcmFlac"), "abc:DsdToPcmFlac"); }

}  // namespace
}  // namespace corvane::proxy
