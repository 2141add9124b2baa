#pragma once
// gmediarender, a real GStreamer UPnP renderer, as a child process of a test. Its audio goes to
// a fakesink that keeps to the clock, so the position it reports runs in real time. Run it
// inside a network namespace (support/netns_sandbox.hpp) on an interface other than loopback,
// which its UPnP library refuses: it announces itself by SSDP there. A missing program fails
// the test: CI installs it (scripts/install-deps).
//
//   GmediarenderProcess renderer({.interface_name = "gm0", .address = "10.79.0.2"});
//   ASSERT_TRUE(renderer.start()) << renderer.log();
//   ... renderer.control_url(), renderer.udn() ...; renderer.kill_now(); renderer.start();
//   renderer.freeze(); ... renderer.thaw();

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "support/child_process.hpp"

namespace corvane {

inline constexpr const char* kGmediarenderBinary = "/usr/bin/gmediarender";

class GmediarenderProcess {
 public:
  struct Options {
    std::string friendly_name = "Corvane Test Renderer";
    std::string uuid = "5f3a1c2e-9d4b-4e8a-b7c6-0a1b2c3d4e5f";
    // The interface it serves on and that interface's address.
    std::string interface_name;
    std::string address;
    std::uint16_t port = 49494;
    // Where its audio goes, in GStreamer's launch form; a sink that keeps to the clock.
    std::string audio_pipe = "fakesink sync=true";
  };

  explicit GmediarenderProcess(Options options) : options_(std::move(options)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-gmediarender-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }

  ~GmediarenderProcess() {
    process_.reset();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  GmediarenderProcess(const GmediarenderProcess&) = delete;
  GmediarenderProcess& operator=(const GmediarenderProcess&) = delete;

  static bool installed() { return ::access(kGmediarenderBinary, X_OK) == 0; }

  // Starts it (again, after stop or kill) and waits until it says it is ready for rendering
  // and its description answers. Its description answers as soon as its UPnP library has
  // registered it, before it has set up the eventing of its AVTransport and RenderingControl:
  // an action it is still handling at that moment aborts it on its LastChange assertion.
  bool start() {
    process_.reset();
    const auto logged_before = log().size();
    process_.emplace(std::vector<std::string>{kGmediarenderBinary, "-f", options_.friendly_name, "-u", options_.uuid,
                                              "-I", options_.interface_name, "-p", std::to_string(options_.port),
                                              "--gstout-audiopipe=" + options_.audio_pipe, "--logfile",
                                              log_path().string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find("Ready for rendering.", logged_before) != std::string::npos) {
        const auto answer = HttpClient().get(location());
        return answer && answer->status == 200;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Ends it politely (SIGTERM through the child's destructor).
  void stop() { process_.reset(); }
  // Ends it at once with SIGKILL, as a crash or power cut would.
  void kill_now() {
    if (process_) process_->kill_now();
  }
  // Stops it where it stands (SIGSTOP), as a renderer that hangs does: the kernel still takes
  // its connections and datagrams, and it answers none of them until thaw() (SIGCONT).
  void freeze() {
    if (process_) ::kill(process_->pid(), SIGSTOP);
  }
  void thaw() {
    if (process_) ::kill(process_->pid(), SIGCONT);
  }

  // "uuid:..." as its description and SSDP announce it.
  std::string udn() const { return "uuid:" + options_.uuid; }
  std::string base_url() const { return "http://" + options_.address + ":" + std::to_string(options_.port); }
  std::string location() const { return base_url() + "/description.xml"; }
  std::string control_url() const { return base_url() + "/upnp/control/rendertransport1"; }
  std::string connection_manager_url() const { return base_url() + "/upnp/control/renderconnmgr1"; }
  const std::string& address() const { return options_.address; }
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path log_path() const { return directory_ / "gmediarender.log"; }
  std::string log() const {
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  Options options_;
  std::filesystem::path directory_;
  std::optional<testing::ChildProcess> process_;
};

}  // namespace corvane
