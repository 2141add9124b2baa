#pragma once
// The fake renderer program as a child process of a test. Its event log (every request,
// action and stream fetch, see fake-renderer/main.cpp) goes to a file of its own that
// `events()` reads back.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace corvane {

// Runs the fake renderer as a child process until destroyed.
class FakeRendererProcess {
 public:
  explicit FakeRendererProcess(std::vector<std::string> arguments) : log_directory_(make_log_directory()) {
    if (!log_directory_.empty()) {
      arguments.insert(arguments.begin(), {"--log", (log_directory_ / "events.jsonl").string()});
    }
    process_.emplace(with_binary(std::move(arguments)));
    ready_line_ = process_->read_line(std::chrono::seconds(10));
  }

  ~FakeRendererProcess() {
    process_.reset();
    std::error_code ignored;
    if (!log_directory_.empty()) std::filesystem::remove_all(log_directory_, ignored);
  }

  FakeRendererProcess(const FakeRendererProcess&) = delete;
  FakeRendererProcess& operator=(const FakeRendererProcess&) = delete;

  // "http://host:port/description.xml" from the READY line, or empty.
  std::string location() const {
    const auto at = ready_line_.find("location=");
    return at == std::string::npos ? std::string() : ready_line_.substr(at + 9);
  }

  // "http://host:port", the base of every control and status URL.
  std::string base_url() const {
    const auto url = location();
    return url.substr(0, url.find("/description.xml"));
  }

  // Every event logged so far, in order; `kind` keeps only that kind ("action", "answer",
  // "get", "fetch_start", "fetch_end").
  std::vector<nlohmann::json> events(std::string_view kind = {}) const {
    std::vector<nlohmann::json> found;
    std::ifstream file(log_directory_ / "events.jsonl");
    for (std::string line; std::getline(file, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded()) continue;
      if (kind.empty() || event.value("kind", "") == kind) found.push_back(std::move(event));
    }
    return found;
  }

  // The actions received, by name, in order of arrival.
  std::vector<nlohmann::json> actions(std::string_view name) const {
    std::vector<nlohmann::json> found;
    for (auto& event : events("action")) {
      if (event.value("action", "") == name) found.push_back(std::move(event));
    }
    return found;
  }

 private:
  static std::vector<std::string> with_binary(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FAKE_RENDERER_BINARY);
    return arguments;
  }

  static std::filesystem::path make_log_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fake-renderer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
  }

  std::filesystem::path log_directory_;
  std::optional<testing::ChildProcess> process_;
  std::string ready_line_;
};

}  // namespace corvane
