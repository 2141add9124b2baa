#include "common/hash.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::hash {
namespace {

TEST(Hash, digests_match_the_standard_test_vectors) {
  EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hash, token_fingerprint_is_the_first_four_sha256_bytes_in_lower_case_hex) {
  EXPECT_EQ(token_fingerprint("abc"), "ba7816bf");
  EXPECT_EQ(token_fingerprint(""), "e3b0c442");
}

TEST(Hash, streamed_sha256_equals_the_one_shot_digest_and_starts_over_after_finish) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 7));
  Sha256Hasher hasher;
  hasher.update(std::string_view(content).substr(0, 1));
  hasher.update(std::string_view(content).substr(1, 2999));
  hasher.update(std::string_view(content).substr(3000));
  EXPECT_EQ(hasher.finish(), sha256(content));
  hasher.update("abc");
  EXPECT_EQ(to_hex(hasher.finish()), to_hex(sha256("abc")));
}

}  // namespace
}  // namespace corvane::hash

#include "common/siphash.hpp"

namespace corvane::siphash {
namespace {

TEST(SipHash, zero_key_one_three_and_length_framing) {
  const std::string bytes = "abc";
  const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  EXPECT_EQ(siphash13_zero(bytes), hash::siphash(raw, 0, 0, 1, 3));
  std::string framed("\x03\0\0\0\0\0\0\0", 8);
  framed += bytes;
  EXPECT_EQ(hash_length_prefixed(bytes), siphash13_zero(framed));
  EXPECT_NE(siphash13_zero("a"), siphash13_zero("b"));
}

}  // namespace
}  // namespace corvane::siphash

// The reference vectors of SipHash-2-4 (key 00..0f, messages 00, 00 01, ...) check the rounds
// that SipHash-1-3 runs fewer of.
TEST(SipHash, matches_the_reference_vectors_of_siphash_2_4) {
  const std::uint64_t key0 = 0x0706050403020100ULL;
  const std::uint64_t key1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> message;
  EXPECT_EQ(corvane::hash::siphash(message, key0, key1, 2, 4), 0x726fdb47dd0e0e31ULL);
  message.push_back(0);
  EXPECT_EQ(corvane::hash::siphash(message, key0, key1, 2, 4), 0x74f839c593dc67fdULL);
  for (std::uint8_t next = 1; next < 15; ++next) message.push_back(next);
  EXPECT_EQ(corvane::hash::siphash(message, key0, key1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, one_three_differs_from_two_four_and_depends_on_every_byte) {
  const std::vector<std::uint8_t> a = {'a', 'b', 'c', 0xFF};
  const std::vector<std::uint8_t> b = {'a', 'b', 'd', 0xFF};
  EXPECT_NE(corvane::hash::siphash(a, 0, 0), corvane::hash::siphash(a, 0, 0, 2, 4));
  EXPECT_NE(corvane::hash::siphash(a, 0, 0), corvane::hash::siphash(b, 0, 0));
  EXPECT_EQ(corvane::hash::siphash(a, 0, 0), corvane::hash::siphash(a, 0, 0));
}
