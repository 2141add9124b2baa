#pragma once
// A reader that loops on one file while other processes replace it, counting the reads that
// found it torn or, once it had been seen, missing.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth_racer_process.hpp"

namespace corvane {

// Reads a file over and over on a thread of its own until it is stopped, and counts every read
// that `is_whole` refused or that found no file once the file had been seen. With a `pause`,
// it waits that long between reads: a test that runs many readers for a minute leaves the
// programs it watches their share of a small machine, and a torn write, repeated at every
// write, is still read within a few of them.
class LoopingReader {
 public:
  LoopingReader(std::filesystem::path path, std::function<bool(const std::string&)> is_whole,
                std::function<void()> also_check = {}, std::chrono::microseconds pause = {})
      : thread_([this, path = std::move(path), is_whole = std::move(is_whole), also_check = std::move(also_check),
                 pause] {
          bool seen = false;
          while (!stop_.load()) {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            if (also_check) also_check();
            const auto text = read_file_text(path);
            ++reads_;
            if (!text) {
              if (seen) ++missing_;
              continue;
            }
            seen = true;
            if (!is_whole(*text)) {
              ++torn_;
              const std::lock_guard lock(mutex_);
              last_torn_ = *text;
            }
          }
        }) {}
  ~LoopingReader() { stop(); }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int reads() const { return reads_.load(); }
  int missing() const { return missing_.load(); }
  int torn() const { return torn_.load(); }
  std::string last_torn() {
    const std::lock_guard lock(mutex_);
    return last_torn_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::atomic<int> missing_{0};
  std::atomic<int> torn_{0};
  std::mutex mutex_;  // guards last_torn_
  std::string last_torn_;
  std::thread thread_;  // last: it uses everything above
};

// A sign-in record of the fake cloud's family for "user-1": its refresh tokens are 12 characters.
inline bool is_whole_fake_cloud_sign_in(const std::string& text) {
  const auto record = nlohmann::json::parse(text, nullptr, false);
  return record.is_object() && record.value("user_id", "") == "user-1" &&
         record.value("refresh_token", "").size() == 12;
}

}  // namespace corvane
