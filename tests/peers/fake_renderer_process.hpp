#pragma once
// The fake renderer program as a child process of a test.

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace corvane {

// Runs the fake renderer as a child process until destroyed.
class FakeRendererProcess {
 public:
  explicit FakeRendererProcess(std::vector<std::string> arguments) : process_(with_binary(std::move(arguments))) {
    ready_line_ = process_.read_line(std::chrono::seconds(10));
  }

  // Killed without a byebye, as when the device loses power.
  void kill_now() { process_.kill_now(); }

  // "http://host:port/description.xml" from the READY line, or empty.
  std::string location() const {
    const auto at = ready_line_.find("location=");
    return at == std::string::npos ? std::string() : ready_line_.substr(at + 9);
  }

 private:
  static std::vector<std::string> with_binary(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FAKE_RENDERER_BINARY);
    return arguments;
  }

  testing::ChildProcess process_;
  std::string ready_line_;
};

}  // namespace corvane
