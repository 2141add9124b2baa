#pragma once
// A private message bus for one test (dbus-daemon --session) and fake-desktop-bus serving
// roles on it. Tests point DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS at `address()`.
// Start and destroy both on the same thread (inside NetnsSandbox::run when they belong there:
// the bus listens on an abstract socket of the network namespace).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace corvane::testing {

class PrivateBus {
 public:
  PrivateBus() : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
    address_ = daemon_.read_line(std::chrono::seconds(10));
  }
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

// fake-desktop-bus with its call log in a folder of its own that goes away with it.
class FakeDesktopBus {
 public:
  FakeDesktopBus(const std::string& binary, const std::string& bus_address, std::vector<std::string> flags) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-desktop-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
    std::vector<std::string> argv{binary, "--bus", bus_address, "--log", (directory_ / "calls.jsonl").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_.emplace(std::move(argv), true);
    ready_ = process_->read_line(std::chrono::seconds(10)).rfind("READY", 0) == 0;
  }
  ~FakeDesktopBus() {
    process_.reset();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

  bool ready() const { return ready_; }

  // Sends one command line ("logind prepare_for_sleep false"); true when the peer took it.
  bool command(std::string_view line) {
    return process_->write_line(line) && process_->read_line(std::chrono::seconds(5)) == "OK";
  }

  // The logged calls of `kind`, in order.
  std::vector<nlohmann::json> events(std::string_view kind) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(directory_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.value("kind", "") == kind) found.push_back(std::move(event));
    }
    return found;
  }

  bool wait_for_events(std::string_view kind, std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (events(kind).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return events(kind).size() >= count;
  }

 private:
  std::filesystem::path directory_;
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace corvane::testing
