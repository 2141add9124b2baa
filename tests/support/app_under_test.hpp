#pragma once
// The real corvane-connector as the app end-to-end tests run it, inside the test's network
// namespace: a private X display, the app's folders under one root, a loopback server the
// test page reports to, the app process itself, and the tail of its text log for a failure's
// message. Construct it inside the sandbox, so that everything it starts runs there.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/connector_harness.hpp"

namespace corvane::test_support {

class AppUnderTest {
 public:
  // `screen`: the display's size in device pixels.
  explicit AppUnderTest(const std::filesystem::path& root, const std::string& screen = "1600x1200")
      : root_(root), display_(root, screen), folders_(root / "app") {}
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  // Whether the display came up.
  bool ok() const { return display_.ok(); }
  const std::string& display_name() const { return display_.name(); }
  ConnectorFolders& folders() { return folders_; }
  const ConnectorFolders& folders() const { return folders_; }
  PageServer& reports() { return reports_; }
  ChildProcess& app() { return app_; }
  // Set before `start` to give the app more of an environment (SSL_CERT_FILE, …).
  std::map<std::string, std::string>& environment() { return extra_environment_; }

  // Writes the page as the bundle's index.html and starts the app on it; `run` names the
  // files its standard output and error go to. A running app is stopped first.
  void start(const std::string& page, const std::string& run = "connector") {
    std::ofstream(folders_.bundle / "index.html", std::ios::trunc) << page;
    start_on_bundle(run);
  }
  // Starts the app on the bundle as it is.
  void start_on_bundle(const std::string& run = "connector") {
    app_.kill_now();
    folders_.write_pin();
    auto environment = folders_.environment(display_.name());
    for (const auto& [name, value] : extra_environment_) environment[name] = value;
    app_ = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment, root_ / (run + ".out"), root_ / (run + ".err"));
  }
  void stop() { app_.kill_now(); }

  // The value of `key` in the page's latest request for `path`, once it came within `limit`;
  // nothing when the time ran out or the app ended first. `meanwhile` runs at every poll (the
  // page asking the test to act on a peer, say).
  std::optional<std::string> wait_report(const std::string& path, const std::string& key, std::chrono::milliseconds limit,
                                         const std::function<void()>& meanwhile = {}) {
    wait_until(
        [&] {
          if (meanwhile) meanwhile();
          return reports_.query_value(path, key).has_value() || !app_.running();
        },
        limit);
    return reports_.query_value(path, key);
  }

  std::string log() const { return read_whole_file(folders_.text_log()); }
  std::string diagnostic_log() const { return read_whole_file(folders_.diagnostic_log()); }
  std::string log_tail(std::size_t chars = 15000) const {
    const std::string text = log();
    return text.size() > chars ? text.substr(text.size() - chars) : text;
  }

 private:
  std::filesystem::path root_;
  VirtualDisplay display_;
  ConnectorFolders folders_;
  PageServer reports_;
  std::map<std::string, std::string> extra_environment_;
  ChildProcess app_;
};

}  // namespace corvane::test_support
