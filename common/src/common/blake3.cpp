#include "common/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/hash.hpp"

namespace corvane::blake3 {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the 7 rounds: round r applies the fixed permutation r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                        1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t round = 1; round < 7; ++round) {
    for (std::size_t i = 0; i < 16; ++i) schedule[round][i] = schedule[round - 1][permutation[i]];
  }
  return schedule;
}
constexpr auto kSchedule = make_schedule();

inline std::uint32_t load_le32(const std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  } else {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
  }
}

inline void store_le32(std::uint8_t* bytes, std::uint32_t word) {
  bytes[0] = static_cast<std::uint8_t>(word);
  bytes[1] = static_cast<std::uint8_t>(word >> 8);
  bytes[2] = static_cast<std::uint8_t>(word >> 16);
  bytes[3] = static_cast<std::uint8_t>(word >> 24);
}

inline void load_block(const std::uint8_t* block, std::uint32_t* words) {
  for (std::size_t i = 0; i < 16; ++i) words[i] = load_le32(block + 4 * i);
}

inline void mix(std::uint32_t* s, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

template <std::size_t Round>
inline void round_function(std::uint32_t* s, const std::uint32_t* m) {
  constexpr const auto& order = kSchedule[Round];
  mix(s, 0, 4, 8, 12, m[order[0]], m[order[1]]);
  mix(s, 1, 5, 9, 13, m[order[2]], m[order[3]]);
  mix(s, 2, 6, 10, 14, m[order[4]], m[order[5]]);
  mix(s, 3, 7, 11, 15, m[order[6]], m[order[7]]);
  mix(s, 0, 5, 10, 15, m[order[8]], m[order[9]]);
  mix(s, 1, 6, 11, 12, m[order[10]], m[order[11]]);
  mix(s, 2, 7, 8, 13, m[order[12]], m[order[13]]);
  mix(s, 3, 4, 9, 14, m[order[14]], m[order[15]]);
}

// The 7 rounds over the 16-word state, unrolled at compile time so every index is constant
// and the state lives in registers.
template <std::size_t... Rounds>
inline void all_rounds(std::uint32_t* s, const std::uint32_t* m, std::index_sequence<Rounds...>) {
  (round_function<Rounds>(s, m), ...);
}

inline void compress_rounds(const std::uint32_t* chaining_value, const std::uint32_t* block_words,
                            std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                            std::uint32_t* state) {
  for (std::size_t i = 0; i < 8; ++i) state[i] = chaining_value[i];
  state[8] = kIv[0];
  state[9] = kIv[1];
  state[10] = kIv[2];
  state[11] = kIv[3];
  state[12] = static_cast<std::uint32_t>(counter);
  state[13] = static_cast<std::uint32_t>(counter >> 32);
  state[14] = block_len;
  state[15] = flags;
  all_rounds(state, block_words, std::make_index_sequence<7>{});
}

// The next chaining value: the first half of the compression output.
inline void compress_in_place(std::uint32_t* chaining_value, const std::uint32_t* block_words,
                              std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t state[16];
  compress_rounds(chaining_value, block_words, counter, block_len, flags, state);
  for (std::size_t i = 0; i < 8; ++i) chaining_value[i] = state[i] ^ state[i + 8];
}

// The full 64-byte compression output, as used for root output blocks.
inline void compress_full(const std::uint32_t* chaining_value, const std::uint32_t* block_words,
                          std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                          std::uint32_t* out) {
  compress_rounds(chaining_value, block_words, counter, block_len, flags, out);
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] ^= out[i + 8];
    out[i + 8] ^= chaining_value[i];
  }
}

std::array<std::uint32_t, 8> words_of_key(const Key& key) {
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
  return words;
}

}  // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const Key& key) : Hasher(words_of_key(key), kKeyedHash) {}

Hasher::Hasher(const Words& key_words, std::uint32_t flags) : key_words_(key_words), flags_(flags) {
  reset_chunk(0);
}

void Hasher::reset_chunk(std::uint64_t chunk_counter) {
  chunk_.chaining_value = key_words_;
  chunk_.chunk_counter = chunk_counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

void Hasher::absorb_into_chunk(const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const std::uint32_t start_flag = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t words[16];
      load_block(chunk_.block.data(), words);
      compress_in_place(chunk_.chaining_value.data(), words, chunk_.chunk_counter, kBlockLen,
                        flags_ | start_flag);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      continue;
    }
    // Whole blocks straight from the input while more follows; the last block of the
    // input always stays buffered, since only finalize knows it ends the chunk.
    if (chunk_.block_len == 0 && length > kBlockLen) {
      std::uint32_t words[16];
      load_block(data, words);
      compress_in_place(chunk_.chaining_value.data(), words, chunk_.chunk_counter, kBlockLen,
                        flags_ | start_flag);
      ++chunk_.blocks_compressed;
      data += kBlockLen;
      length -= kBlockLen;
      continue;
    }
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, length);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    length -= take;
  }
}

Hasher::Output Hasher::chunk_output() const {
  Output output;
  output.input_chaining_value = chunk_.chaining_value;
  std::array<std::uint8_t, kBlockLen> padded{};
  std::memcpy(padded.data(), chunk_.block.data(), chunk_.block_len);
  load_block(padded.data(), output.block_words.data());
  output.counter = chunk_.chunk_counter;
  output.block_len = chunk_.block_len;
  output.flags = flags_ | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  return output;
}

Hasher::Output Hasher::parent_output(const Words& left, const Words& right) const {
  Output output;
  output.input_chaining_value = key_words_;
  std::copy(left.begin(), left.end(), output.block_words.begin());
  std::copy(right.begin(), right.end(), output.block_words.begin() + 8);
  output.counter = 0;
  output.block_len = kBlockLen;
  output.flags = flags_ | kParent;
  return output;
}

namespace {

template <typename OutputType>
std::array<std::uint32_t, 8> chaining_value_of(const OutputType& output) {
  std::array<std::uint32_t, 8> chaining_value = output.input_chaining_value;
  compress_in_place(chaining_value.data(), output.block_words.data(), output.counter,
                    output.block_len, output.flags);
  return chaining_value;
}

}  // namespace

void Hasher::push_chunk_chaining_value(Words chaining_value, std::uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count is a completed subtree: merge it with its
  // left sibling before pushing.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    chaining_value = chaining_value_of(parent_output(cv_stack_[cv_stack_len_], chaining_value));
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = chaining_value;
}

void Hasher::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* bytes = data.data();
  std::size_t length = data.size();
  while (length > 0) {
    // A full chunk is closed only once more input arrives: the last chunk is the root's.
    if (chunk_.length() == kChunkLen) {
      const Words chaining_value = chaining_value_of(chunk_output());
      const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      push_chunk_chaining_value(chaining_value, total_chunks);
      reset_chunk(total_chunks);
    }
    const std::size_t take = std::min(kChunkLen - chunk_.length(), length);
    absorb_into_chunk(bytes, take);
    bytes += take;
    length -= take;
  }
}

void Hasher::update(std::string_view data) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hasher::Output Hasher::root_output() const {
  Output output = chunk_output();
  for (std::size_t level = cv_stack_len_; level > 0; --level) {
    output = parent_output(cv_stack_[level - 1], chaining_value_of(output));
  }
  return output;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  const Output root = root_output();
  std::uint64_t counter = 0;
  std::size_t written = 0;
  while (written < out.size()) {
    std::uint32_t words[16];
    compress_full(root.input_chaining_value.data(), root.block_words.data(), counter,
                  root.block_len, root.flags | kRoot, words);
    std::uint8_t block[kBlockLen];
    for (std::size_t i = 0; i < 16; ++i) store_le32(block + 4 * i, words[i]);
    const std::size_t take = std::min(kBlockLen, out.size() - written);
    std::memcpy(out.data() + written, block, take);
    written += take;
    ++counter;
  }
}

Digest Hasher::finalize() const {
  Digest digest{};
  finalize_xof(digest);
  return digest;
}

Digest hash(std::span<const std::uint8_t> data) {
  Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

std::string hash_hex(std::string_view data) {
  Hasher hasher;
  hasher.update(data);
  return corvane::hash::to_hex(hasher.finalize());
}

}  // namespace corvane::blake3
