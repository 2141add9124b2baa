#include "event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace corvane::peers {

EventLog::EventLog(std::string path) {
  if (!path.empty()) descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

EventLog::~EventLog() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::int64_t EventLog::monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t EventLog::unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t EventLog::write(std::string_view kind, nlohmann::ordered_json fields) {
  nlohmann::ordered_json line;
  std::lock_guard lock(mutex_);
  const auto seq = next_seq_++;
  line["seq"] = seq;
  line["kind"] = kind;
  line["mono_ms"] = monotonic_ms();
  line["unix_ms"] = unix_ms();
  for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  if (descriptor_ < 0) return seq;
  // Bytes that are not UTF-8 (a peer may send anything) are replaced rather than lost.
  const auto text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const auto result = ::write(descriptor_, text.data() + written, text.size() - written);
    if (result <= 0) break;
    written += static_cast<std::size_t>(result);
  }
  return seq;
}

}  // namespace corvane::peers
