#include "local_output/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::local_output {
namespace {

TEST(RingBuffer, writes_and_reads_wrap_at_the_end_and_a_full_ring_takes_nothing) {
  RingBuffer ring(5);
  const std::vector<float> first = {1, 2, 3, 4};
  EXPECT_EQ(ring.write(first), 4U);
  std::vector<float> out(3);
  EXPECT_EQ(ring.read(out), 3U);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  // Slots 4 and 0..2: the write wraps.
  EXPECT_EQ(ring.write(std::vector<float>{5, 6, 7, 8, 9}), 4U);
  EXPECT_EQ(ring.fill_level(), 5U);
  EXPECT_EQ(ring.write(std::vector<float>{10}), 0U);
  EXPECT_EQ(ring.total_written(), 8U);
  std::vector<float> rest(8);
  EXPECT_EQ(ring.read(rest), 5U);
  EXPECT_EQ(std::vector<float>(rest.begin(), rest.begin() + 5), (std::vector<float>{4, 5, 6, 7, 8}));
  EXPECT_EQ(ring.read(rest), 0U);
  EXPECT_TRUE(ring.is_drained());
}

// One producer and one consumer on their own threads: every sample arrives once, in order.
TEST(RingBuffer, a_producer_and_a_consumer_on_two_threads_lose_and_reorder_nothing) {
  RingBuffer ring(1021);
  constexpr std::uint32_t kTotal = 400'000;
  std::thread producer([&] {
    std::vector<float> chunk;
    std::uint32_t next = 0;
    while (next < kTotal) {
      chunk.clear();
      for (std::uint32_t i = 0; i < 97 && next + i < kTotal; ++i) chunk.push_back(static_cast<float>(next + i));
      std::size_t done = 0;
      while (done < chunk.size()) done += ring.write(std::span(chunk).subspan(done));
      next += static_cast<std::uint32_t>(chunk.size());
    }
  });
  std::uint32_t expected = 0;
  bool in_order = true;
  std::vector<float> out(61);
  while (expected < kTotal) {
    const std::size_t got = ring.read(out);
    for (std::size_t i = 0; i < got; ++i) in_order = in_order && out[i] == static_cast<float>(expected++);
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(ring.is_drained());
}

}  // namespace
}  // namespace corvane::local_output
