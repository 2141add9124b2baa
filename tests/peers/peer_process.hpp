#pragma once
// A fake peer program run as a child process of a test, with a temporary folder of its own
// (event log, certificates) that goes away with it. The peer prints one "READY ..." line once
// it serves.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace corvane {

class PeerProcess {
 public:
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Ends the peer at once with SIGKILL, as a power cut would: it says goodbye to nobody.
  void kill_now() {
    if (process_) process_->kill_now();
  }

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& ready_line() const { return ready_line_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // The value of " name=" in the READY line, up to the next blank.
  std::string ready_field(std::string_view name) const {
    const auto key = " " + std::string(name) + "=";
    const auto at = ready_line_.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return ready_line_.substr(from, ready_line_.find(' ', from) - from);
  }

  // The JSON lines of `file` in the peer's folder, those of `kind` only when it is given.
  std::vector<nlohmann::json> read_events(std::string_view file, std::string_view kind = {}) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(directory_ / file);
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded()) continue;
      if (kind.empty() || event.value("kind", "") == kind) found.push_back(std::move(event));
    }
    return found;
  }

 protected:
  explicit PeerProcess(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("corvane-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }

  ~PeerProcess() {
    process_.reset();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  void start(std::vector<std::string> argv) {
    process_.emplace(std::move(argv));
    ready_line_ = process_->read_line(std::chrono::seconds(10));
  }

 private:
  std::filesystem::path directory_;
  std::optional<testing::ChildProcess> process_;
  std::string ready_line_;
};

}  // namespace corvane
