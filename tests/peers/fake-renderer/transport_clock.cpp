#include "transport_clock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvane::fake_renderer {
namespace {

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::optional<StreamFacts> flac_facts(std::string_view head) {
  // "fLaC", a block header of 4 bytes, then STREAMINFO.
  if (head.size() < 8 + 18) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(head[8 + at])); };
  const std::uint64_t sample_rate = (byte(10) << 12) | (byte(11) << 4) | (byte(12) >> 4);
  const std::uint64_t total_samples =
      ((byte(13) & 0x0f) << 32) | (byte(14) << 24) | (byte(15) << 16) | (byte(16) << 8) | byte(17);
  if (sample_rate == 0 || total_samples == 0) return std::nullopt;
  StreamFacts facts;
  facts.duration_ms = total_samples * 1000 / sample_rate;
  return facts;
}

std::optional<StreamFacts> wav_facts(std::string_view head) {
  if (head.size() < 12 || head.substr(8, 4) != "WAVE") return std::nullopt;
  StreamFacts facts;
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const std::string_view id = head.substr(at, 4);
    const std::uint32_t size = le32(head, at + 4);
    if (id == "fmt " && at + 8 + 16 <= head.size()) {
      facts.byte_rate = le32(head, at + 8 + 8);
      facts.block_align = std::max<std::uint32_t>(1, static_cast<unsigned char>(head[at + 8 + 12]) |
                                                        (static_cast<unsigned char>(head[at + 8 + 13]) << 8));
    } else if (id == "data") {
      facts.data_offset = at + 8;
      if (facts.byte_rate == 0) return std::nullopt;
      facts.duration_ms = std::uint64_t{size} * 1000 / facts.byte_rate;
      return facts;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StreamFacts> read_stream_facts(std::string_view head) {
  if (head.starts_with("fLaC")) return flac_facts(head);
  if (head.starts_with("RIFF")) return wav_facts(head);
  return std::nullopt;
}

std::optional<std::uint64_t> didl_duration_ms(std::string_view didl) {
  for (const std::string_view marker : {"duration=\"", "duration=&quot;"}) {
    const auto at = didl.find(marker);
    if (at == std::string_view::npos) continue;
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    const std::string value(didl.substr(at + marker.size(), 20));
    if (std::sscanf(value.c_str(), "%u:%u:%lf", &hours, &minutes, &seconds) != 3) return std::nullopt;
    return (std::uint64_t{hours} * 3600 + minutes * 60) * 1000 + static_cast<std::uint64_t>(seconds * 1000);
  }
  return std::nullopt;
}

void TransportClock::load(std::optional<std::uint64_t> didl_duration) {
  std::lock_guard lock(mutex_);
  playing_ = false;
  before_ms_ = 0;
  didl_duration_ms_ = didl_duration;
  facts_.reset();
  total_bytes_ = 0;
  fetched_ = 0;
}

void TransportClock::play() {
  std::lock_guard lock(mutex_);
  if (playing_) return;
  playing_ = true;
  started_ = Clock::now();
}

void TransportClock::play_at(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (playing_) return;
  playing_ = true;
  started_ = at;
}

bool TransportClock::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool TransportClock::frozen() const {
  std::lock_guard lock(mutex_);
  return frozen_;
}

void TransportClock::pause() {
  std::lock_guard lock(mutex_);
  before_ms_ = position_locked(Clock::now());
  playing_ = false;
}

void TransportClock::stop() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  before_ms_ = 0;
}

void TransportClock::seek(std::uint64_t position_ms) {
  std::lock_guard lock(mutex_);
  before_ms_ = position_ms;
  started_ = Clock::now();
  fetched_ = 0;
}

void TransportClock::freeze(bool frozen) {
  std::lock_guard lock(mutex_);
  before_ms_ = position_locked(Clock::now());
  started_ = Clock::now();
  frozen_ = frozen;
}

void TransportClock::jump(std::uint64_t by_ms) {
  std::lock_guard lock(mutex_);
  before_ms_ = position_locked(Clock::now()) + by_ms;
  started_ = Clock::now();
}

void TransportClock::note_stream(const StreamFacts& facts, std::uint64_t total_bytes) {
  std::lock_guard lock(mutex_);
  facts_ = facts;
  if (total_bytes != 0) total_bytes_ = total_bytes;
}

void TransportClock::note_total_bytes(std::uint64_t total_bytes) {
  std::lock_guard lock(mutex_);
  if (total_bytes != 0) total_bytes_ = total_bytes;
}

void TransportClock::note_fetched(std::uint64_t absolute_position) {
  std::lock_guard lock(mutex_);
  fetched_ = std::max(fetched_, absolute_position);
}

double TransportClock::bytes_per_ms_locked() const {
  if (!facts_ || facts_->duration_ms == 0) return 0;
  if (facts_->byte_rate != 0) return static_cast<double>(facts_->byte_rate) / 1000.0;
  if (total_bytes_ == 0) return 0;
  return static_cast<double>(total_bytes_) / static_cast<double>(facts_->duration_ms);
}

std::uint64_t TransportClock::position_locked(Clock::time_point now) {
  std::uint64_t position = before_ms_;
  if (playing_ && !frozen_ && now > started_) {
    position += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
  }
  const double rate = bytes_per_ms_locked();
  if (rate > 0 && fetched_ > 0 && fetched_ < total_bytes_) {
    const std::uint64_t offset = facts_ ? facts_->data_offset : 0;
    const std::uint64_t playable =
        fetched_ > offset ? static_cast<std::uint64_t>(static_cast<double>(fetched_ - offset) / rate) : 0;
    if (position > playable) {
      // Nothing left to play: the clock holds where the data ran out.
      before_ms_ = playable;
      started_ = now;
      position = playable;
    }
  }
  if (const auto duration = duration_ms_unlocked(); duration && position > *duration) position = *duration;
  return position;
}

std::uint64_t TransportClock::position_ms() {
  std::lock_guard lock(mutex_);
  return position_locked(Clock::now());
}

std::optional<std::uint64_t> TransportClock::duration_ms() const {
  std::lock_guard lock(mutex_);
  return duration_ms_unlocked();
}

std::optional<std::uint64_t> TransportClock::duration_ms_unlocked() const {
  if (facts_ && facts_->duration_ms != 0) return facts_->duration_ms;
  return didl_duration_ms_;
}

bool TransportClock::ended() {
  std::lock_guard lock(mutex_);
  const auto duration = duration_ms_unlocked();
  return playing_ && duration && *duration > 0 && position_locked(Clock::now()) >= *duration;
}

std::optional<TransportClock::Clock::time_point> TransportClock::end_instant() {
  std::lock_guard lock(mutex_);
  const auto duration = duration_ms_unlocked();
  if (!playing_ || frozen_ || !duration || *duration == 0) return std::nullopt;
  position_locked(Clock::now());  // settles a hold for missing data first
  const std::uint64_t left = *duration > before_ms_ ? *duration - before_ms_ : 0;
  return started_ + std::chrono::milliseconds(left);
}

std::optional<std::uint64_t> TransportClock::remaining_ms() {
  std::lock_guard lock(mutex_);
  const auto duration = duration_ms_unlocked();
  if (!duration || *duration == 0) return std::nullopt;
  const std::uint64_t position = position_locked(Clock::now());
  return *duration > position ? *duration - position : 0;
}

std::uint64_t TransportClock::byte_offset_for(std::uint64_t position_ms) const {
  std::lock_guard lock(mutex_);
  const double rate = bytes_per_ms_locked();
  if (rate <= 0) return 0;
  const std::uint64_t offset = facts_ ? facts_->data_offset : 0;
  std::uint64_t bytes = offset + static_cast<std::uint64_t>(static_cast<double>(position_ms) * rate);
  if (facts_ && facts_->block_align > 1) bytes -= (bytes - offset) % facts_->block_align;
  return total_bytes_ != 0 ? std::min(bytes, total_bytes_) : bytes;
}

std::optional<std::uint64_t> TransportClock::fetch_allowed_until() {
  std::lock_guard lock(mutex_);
  const double rate = bytes_per_ms_locked();
  if (rate <= 0) return std::nullopt;
  const std::uint64_t offset = facts_ ? facts_->data_offset : 0;
  const std::uint64_t ahead = position_locked(Clock::now()) + static_cast<std::uint64_t>(kReadAhead.count());
  return offset + static_cast<std::uint64_t>(static_cast<double>(ahead) * rate);
}

}  // namespace corvane::fake_renderer
