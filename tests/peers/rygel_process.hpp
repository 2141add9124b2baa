#pragma once
// Rygel with its GStreamer playbin renderer, a real UPnP renderer, as a child process of a
// test. Unlike gmediarender it checks a URI before it takes it: SetAVTransportURI answers 716
// when the stream cannot be fetched. Its audio goes to GStreamer's fallback sink (no sound card
// here), which keeps to the clock, so its position runs in real time. Run it inside a network
// namespace (support/netns_sandbox.hpp) on an interface other than loopback: it announces
// itself by SSDP there. Its configuration, description and caches live in a folder of its own.
// A missing program fails the test: CI installs it (scripts/install-deps).
//
//   RygelProcess renderer({.interface_name = "rg0", .address = "10.79.0.2"});
//   ASSERT_TRUE(renderer.start()) << renderer.log();
//   ... renderer.control_url(), renderer.location() ...; renderer.kill_now();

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

inline constexpr const char* kRygelBinary = "/usr/bin/rygel";
inline constexpr const char* kRygelPlaybinPlugin = "/usr/lib/x86_64-linux-gnu/rygel-2.8/plugins/librygel-playbin.so";

class RygelProcess {
 public:
  struct Options {
    std::string friendly_name = "Corvane Rygel Renderer";
    // The interface it serves on and that interface's address.
    std::string interface_name;
    std::string address;
    std::uint16_t port = 49500;
  };

  explicit RygelProcess(Options options) : options_(std::move(options)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-rygel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    std::ofstream(config_path()) << "[general]\nipv6=false\nenable-transcoding=false\n"
                                    "media-engine=librygel-media-engine-gst.so\nallow-upload=false\n"
                                    "allow-deletion=false\nacl-fallback-policy=true\nlog-level=*:4\n"
                                    "[Playbin]\nenabled=true\ntitle="
                                 << options_.friendly_name
                                 << "\n[MediaExport]\nenabled=false\n[Tracker]\nenabled=false\n"
                                    "[Tracker3]\nenabled=false\n[LMS]\nenabled=false\n[GstLaunch]\nenabled=false\n"
                                    "[MPRIS]\nenabled=false\n[External]\nenabled=false\n[Ruih]\nenabled=false\n";
  }

  ~RygelProcess() {
    process_.reset();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  RygelProcess(const RygelProcess&) = delete;
  RygelProcess& operator=(const RygelProcess&) = delete;

  static bool installed() { return ::access(kRygelBinary, X_OK) == 0 && ::access(kRygelPlaybinPlugin, R_OK) == 0; }

  // Starts it (again, after a kill: it keeps its UDN) and waits until its description answers.
  bool start() {
    process_.reset();
    const std::string home = directory_.string();
    // env keeps the process id, so kill_now() reaches rygel itself.
    process_.emplace(std::vector<std::string>{
        "/usr/bin/env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_DATA_HOME=" + home + "/data", "DBUS_SESSION_BUS_ADDRESS=disabled:", "/bin/sh", "-c",
        "exec \"$0\" \"$@\" >>" + log_path().string() + " 2>&1", kRygelBinary, "-c", config_path().string(), "-n",
        options_.interface_name, "-p", std::to_string(options_.port), "-d", "MediaExport"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_uuid()) {
        if (const auto answer = HttpClient().get(location()); answer && answer->status == 200) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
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

  // "uuid:..." as its description and SSDP announce it (made by rygel at its first start).
  std::string udn() const { return "uuid:" + uuid_; }
  std::string base_url() const { return "http://" + options_.address + ":" + std::to_string(options_.port); }
  std::string location() const { return base_url() + "/" + uuid_ + ".xml"; }
  std::string control_url() const { return base_url() + "/Control/Playbin/RygelAVTransport"; }
  std::string connection_manager_url() const { return base_url() + "/Control/Playbin/RygelSinkConnectionManager"; }
  const std::string& address() const { return options_.address; }
  std::filesystem::path log_path() const { return directory_ / "rygel.log"; }
  std::string log() const {
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path config_path() const { return directory_ / "rygel.conf"; }

  // The UDN from the description rygel wrote for its renderer.
  bool read_uuid() {
    if (!uuid_.empty()) return true;
    std::ifstream in(directory_ / "config" / "Rygel" / "Playbin.xml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string description = text.str();
    const auto open = description.find("<UDN>uuid:");
    if (open == std::string::npos) return false;
    const auto begin = open + 10;
    const auto close = description.find("</UDN>", begin);
    if (close == std::string::npos) return false;
    uuid_ = description.substr(begin, close - begin);
    return !uuid_.empty();
  }

  Options options_;
  std::filesystem::path directory_;
  std::string uuid_;
  std::optional<testing::ChildProcess> process_;
};

}  // namespace corvane
