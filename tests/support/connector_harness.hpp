#pragma once
// Runs the real corvane-connector for end-to-end tests and benchmarks: a private Xvfb display,
// a temporary home and data directory, a UI bundle of the test's own pages, a loopback HTTP
// server for pages of an origin outside the allow list, and X11 window operations (close
// request, mapped state) done through libX11 loaded at run time. Every child process dies with
// the test process (PR_SET_PDEATHSIG) and is killed when its handle is dropped.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's Status macro would rename our Status type in every header included after this one.
#undef Status
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui_bundle_pin.hpp"

extern char** environ;

namespace corvane::test_support {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Polls `condition` every 50 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/corvane-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process in a process group of its own; killed (the whole group) when dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill_now();
      pid_ = std::exchange(other.pid_, -1);
      status_ = other.status_;
    }
    return *this;
  }
  ~ChildProcess() { kill_now(); }

  // `environment` entries replace the parent's variables of the same name; an empty value
  // removes the variable. Standard output and error go to the given files.
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& environment,
                            const std::filesystem::path& stdout_file,
                            const std::filesystem::path& stderr_file, int keep_fd = -1) {
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (environment.count(name) == 0) env_texts.push_back(text);
    }
    for (const auto& [name, value] : environment) {
      if (!value.empty()) env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> env_pointers;
    for (std::string& text : env_texts) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> argv_texts = argv;
    std::vector<char*> argv_pointers;
    for (std::string& text : argv_texts) argv_pointers.push_back(text.data());
    argv_pointers.push_back(nullptr);

    const pid_t parent = ::getpid();
    ChildProcess child;
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      const int out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) ::dup2(out, STDOUT_FILENO);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) ::close(fd);
      }
      ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
      ::_exit(127);
    }
    if (child.pid_ > 0) ::setpgid(child.pid_, child.pid_);
    return child;
  }

  pid_t pid() const { return pid_; }

  // Whether the process still runs (reaps it when it has ended).
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    status_ = status;
    return false;
  }

  // The exit status once the process ended by itself within `limit`; nothing otherwise.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    if (!wait_until([this] { return !running(); }, limit)) return std::nullopt;
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  void kill_now() {
    if (pid_ <= 0) return;
    if (running()) {
      ::kill(-pid_, SIGTERM);
      if (!wait_until([this] { return !running(); }, std::chrono::seconds(3))) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    ::kill(-pid_, SIGKILL);  // anything the process left behind in its group
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A private X display; the display number is chosen by Xvfb itself. It never resets: by
// default an X server regenerates when its last client leaves, and a program started again
// on the same display (a restart) could then hang in XOpenDisplay waiting for a server that
// did not come back from the reset.
class VirtualDisplay {
 public:
  // Two servers starting at once can pick the same free display number, and the one that
  // loses exits without naming a display: it is started again.
  // `screen`: the screen's size in device pixels, "WIDTHxHEIGHT".
  explicit VirtualDisplay(const std::filesystem::path& log_dir, const std::string& screen = "1600x1200") {
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) return;
      server_ = ChildProcess::start({"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_fds[1]),
                                     "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset"},
                                    {}, log_dir / "xvfb.out", log_dir / "xvfb.err", pipe_fds[1]);
      ::close(pipe_fds[1]);
      std::string number;
      char c = 0;
      while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
      ::close(pipe_fds[0]);
      if (!number.empty()) name_ = ":" + number;
    }
  }
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  ChildProcess server_;
  std::string name_;
};

// The few Xlib calls the tests need, from libX11 loaded at run time.
class X11Client {
 public:
  explicit X11Client(const std::string& display_name) {
    library_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    load(open_display_, "XOpenDisplay");
    load(close_display_, "XCloseDisplay");
    load(intern_atom_, "XInternAtom");
    load(send_event_, "XSendEvent");
    load(flush_, "XFlush");
    load(query_tree_, "XQueryTree");
    load(fetch_name_, "XFetchName");
    load(free_, "XFree");
    load(get_attributes_, "XGetWindowAttributes");
    load(sync_, "XSync");
    load(set_error_handler_, "XSetErrorHandler");
    if (open_display_ == nullptr || set_error_handler_ == nullptr) return;
    // A window that vanishes between two calls must not end the test process.
    set_error_handler_([](Display*, XErrorEvent*) { return 0; });
    display_ = open_display_(display_name.c_str());
  }
  ~X11Client() {
    if (display_ != nullptr && close_display_ != nullptr) close_display_(display_);
    if (library_ != nullptr) ::dlclose(library_);
  }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  bool ok() const { return display_ != nullptr && get_attributes_ != nullptr; }

  // The top-level window titled `title`, if one exists.
  std::optional<::Window> find_window(const std::string& title) {
    if (!ok()) return std::nullopt;
    return find_below(DefaultRootWindow(display_), title, 0);
  }

  std::optional<bool> is_mapped(::Window window) {
    XWindowAttributes attributes{};
    if (get_attributes_(display_, window, &attributes) == 0) return std::nullopt;
    return attributes.map_state == IsViewable;
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = intern_atom_(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(intern_atom_(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_event_(display_, window, False, NoEventMask, &event);
    flush_(display_);
  }

 private:
  template <typename F>
  void load(F& target, const char* name) {
    target = reinterpret_cast<F>(::dlsym(library_, name));
  }

  std::optional<::Window> find_below(::Window parent, const std::string& title, int depth) {
    if (depth > 3) return std::nullopt;
    sync_(display_, False);
    ::Window root = 0;
    ::Window parent_of = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (query_tree_(display_, parent, &root, &parent_of, &children, &count) == 0) {
      return std::nullopt;
    }
    std::optional<::Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (fetch_name_(display_, children[i], &name) != 0 && name != nullptr) {
        if (title == name) found = children[i];
        free_(name);
      }
      if (!found) found = find_below(children[i], title, depth + 1);
    }
    if (children != nullptr) free_(children);
    return found;
  }

  void* library_ = nullptr;
  Display* display_ = nullptr;
  Display* (*open_display_)(const char*) = nullptr;
  int (*close_display_)(Display*) = nullptr;
  Atom (*intern_atom_)(Display*, const char*, Bool) = nullptr;
  int (*send_event_)(Display*, ::Window, Bool, long, XEvent*) = nullptr;
  int (*flush_)(Display*) = nullptr;
  int (*query_tree_)(Display*, ::Window, ::Window*, ::Window*, ::Window**, unsigned*) = nullptr;
  int (*fetch_name_)(Display*, ::Window, char**) = nullptr;
  int (*free_)(void*) = nullptr;
  int (*get_attributes_)(Display*, ::Window, XWindowAttributes*) = nullptr;
  int (*sync_)(Display*, Bool) = nullptr;
  XErrorHandler (*set_error_handler_)(XErrorHandler) = nullptr;
};

// A loopback HTTP server for pages of an origin outside the allow list. It answers every GET
// with the page registered for its path (404 otherwise) and keeps each request's target.
class PageServer {
 public:
  // `port` 0: any free one.
  explicit PageServer(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void add_page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }

  // How many requests asked for `path`, whatever their query.
  std::size_t request_count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(targets_.begin(), targets_.end(), [&](const std::string& target) {
      return target.substr(0, target.find('?')) == path;
    }));
  }

  // The query value of `key` in the latest request for `path`, percent-decoded.
  std::optional<std::string> query_value(const std::string& path, const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
      const std::string& target = *it;
      if (target.compare(0, path.size(), path) != 0) continue;
      if (target.size() > path.size() && target[path.size()] != '?') continue;
      const std::string marker = key + "=";
      std::size_t at = target.find('?');
      while (at != std::string::npos) {
        ++at;
        if (target.compare(at, marker.size(), marker) == 0) {
          const std::size_t end = target.find('&', at);
          return decode(target.substr(at + marker.size(),
                                      end == std::string::npos ? std::string::npos
                                                               : end - at - marker.size()));
        }
        at = target.find('&', at);
      }
    }
    return std::nullopt;
  }

 private:
  static std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t first_space = request.find(' ');
      const std::size_t second_space = request.find(' ', first_space + 1);
      std::string target;
      if (first_space != std::string::npos && second_space != std::string::npos) {
        target = request.substr(first_space + 1, second_space - first_space - 1);
      }
      std::string body;
      int status = 404;
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
        const auto page = pages_.find(target.substr(0, target.find('?')));
        if (page != pages_.end()) {
          body = page->second;
          status = 200;
        }
      }
      const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                   (status == 200 ? " OK" : " Not Found") +
                                   "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
      ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards pages_ and targets_
  std::map<std::string, std::string> pages_;
  std::vector<std::string> targets_;
};

// One connector instance's folders: home, data directory and UI bundle.
struct ConnectorFolders {
  explicit ConnectorFolders(const std::filesystem::path& root)
      : home(root / "home"), support(root / "support"), bundle(root / "bundle") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(support);
    std::filesystem::create_directories(bundle / "assets");
    // A valid bundle from the start: an entry script and the pin naming it. Writing the test's
    // page afterwards keeps it valid; write_pin() again gives the pin the tree's hash.
    std::ofstream(bundle / "assets" / "index-test.js") << "";
    write_pin();
  }
  void write_pin() const { corvane::testing::write_bundle_pin(bundle); }
  // Where a fresh home folder puts them when no base directory is set.
  std::filesystem::path diagnostic_log() const {
    return home / ".local" / "share" / "corvane" / "corvane-diagnostic.jsonl";
  }
  std::filesystem::path text_log() const {
    return home / ".local" / "state" / "corvane" / "logs" / "CorvaneConnector_rCURRENT.log";
  }
  std::map<std::string, std::string> environment(const std::string& display) const {
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"HOME", home.string()},
            {"CORVANE_SUPPORT_DIR", support.string()},
            {"CORVANE_UI_BUNDLE_DIR", bundle.string()},
            {"CORVANE_UI_BUNDLE", "local"},
            {"XDG_RUNTIME_DIR", ""},
            {"XDG_CACHE_HOME", ""},
            {"XDG_DATA_HOME", ""},
            {"XDG_STATE_HOME", ""},
            {"XDG_CONFIG_HOME", ""}};
  }

  std::filesystem::path home;
  std::filesystem::path support;
  std::filesystem::path bundle;
};

}  // namespace corvane::test_support
