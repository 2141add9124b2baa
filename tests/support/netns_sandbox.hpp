#pragma once
// A network namespace made for one test and removed after it, so multicast and sweep tests
// never send a datagram off this machine. Needs root (`ip netns add`); `available()` says
// whether it could be made, so tests can skip elsewhere.
//
//   NetnsSandbox sandbox("ssdp", {"10.77.0.1/24"});
//   sandbox.run([&] { ... sockets made here live in the namespace ... });
//   NetnsSandbox::Entered inside(sandbox);  // or the calling thread itself, for a scope
//
// NetnsPair joins two of them with a veth pair, as two machines on one Ethernet: the code
// under test on one side sees a real LAN interface and a /24 of hosts that do not answer,
// and the test's other hosts (peers, a hostile one) live on the other side.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

class NetnsSandbox {
 public:
  // Loopback is brought up with multicast on, carries `addresses` (CIDR texts) beside
  // 127.0.0.1, and routes the multicast range unless `multicast_on_loopback` is false.
  NetnsSandbox(const std::string& purpose, const std::vector<std::string>& addresses,
               bool multicast_on_loopback = true) {
    static std::atomic<int> counter{0};
    remove_stale_namespaces();
    name_ = "corvane-" + purpose + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (!run_command("ip netns add " + name_)) return;
    created_ = true;
    bool ok = run_command("ip -n " + name_ + " link set lo up") &&
              run_command("ip -n " + name_ + " link set lo multicast on");
    for (const auto& address : addresses) ok = ok && run_command("ip -n " + name_ + " addr add " + address + " dev lo");
    if (multicast_on_loopback) ok = ok && run_command("ip -n " + name_ + " route add 224.0.0.0/4 dev lo");
    available_ = ok;
  }

  ~NetnsSandbox() {
    if (created_) run_command("ip netns del " + name_);
  }

  NetnsSandbox(const NetnsSandbox&) = delete;
  NetnsSandbox& operator=(const NetnsSandbox&) = delete;

  bool available() const { return available_; }
  const std::string& name() const { return name_; }

  // Moves the calling thread into the namespace for the guard's lifetime and back afterwards,
  // for work that must stay on the test's own thread (a fixture's set-up, body and tear-down);
  // threads and processes it starts meanwhile live in the namespace.
  class Entered {
   public:
    explicit Entered(const NetnsSandbox& sandbox) {
      home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int handle = ::open(("/var/run/netns/" + sandbox.name()).c_str(), O_RDONLY | O_CLOEXEC);
      inside_ = home_ >= 0 && handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
      if (handle >= 0) ::close(handle);
    }
    ~Entered() {
      if (inside_) ::setns(home_, CLONE_NEWNET);
      if (home_ >= 0) ::close(home_);
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

    bool inside() const { return inside_; }

   private:
    int home_ = -1;
    bool inside_ = false;
  };

  // Runs `body` on a thread that has entered the namespace (a network namespace is a
  // per-thread setting), and waits for it. Exceptions are passed back.
  void run(const std::function<void()>& body) const {
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        const int handle = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0 || ::setns(handle, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name_);
        ::close(handle);
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Namespaces left by a test process that was killed before its destructors ran: the name
  // ends in "-<pid>-<n>" and that process is gone.
  static void remove_stale_namespaces() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("corvane-")) continue;
      const auto last = name.rfind('-');
      const auto before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
      if (before == std::string::npos) continue;
      const std::string pid_text = name.substr(before + 1, last - before - 1);
      if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
      if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      run_command("ip netns del " + name);
    }
  }

  friend class NetnsPair;

  static bool run_command(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string name_;
  bool created_ = false;
  bool available_ = false;
};

// Builds a `T` (a peer process, say) from inside `sandbox`: what it starts or opens there stays
// there, while the calling thread goes back to its own namespace.
template <typename T, typename... Args>
std::unique_ptr<T> make_inside(const NetnsSandbox& sandbox, Args&&... args) {
  NetnsSandbox::Entered inside(sandbox);
  return std::make_unique<T>(std::forward<Args>(args)...);
}

// The command that lets `interface` of `sandbox` use its IPv6 link-local address at once: while
// duplicate address detection holds it tentative, a UPnP stack that binds it (gmediarender's)
// fails and retries a second later.
inline std::string without_duplicate_address_detection(const NetnsSandbox& sandbox, const std::string& interface) {
  return "ip netns exec " + sandbox.name() + " sh -c 'f=/proc/sys/net/ipv6/conf/" + interface +
         "/accept_dad; [ ! -e $f ] || echo 0 > $f'";
}

class NetnsPair {
 public:
  // `local_addresses` and `peer_addresses` (CIDR texts, each may end in `ip address` flags such
  // as " nodad"; the first of each the interface's main address) go on the two ends of the veth
  // pair, which carries the multicast range; the local side's default route points at the
  // peer's first address.
  NetnsPair(const std::string& purpose, const std::vector<std::string>& local_addresses,
            const std::vector<std::string>& peer_addresses)
      : local_(purpose + "-l", {}, false), peer_(purpose + "-p", {}, false) {
    static std::atomic<int> counter{0};
    // Interface names have at most 15 characters.
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++ % 100);
    const std::string local_end = "cvl" + tag;
    const std::string peer_end = "cvp" + tag;
    if (!local_.available() || !peer_.available()) return;
    bool ok = NetnsSandbox::run_command("ip link add " + local_end + " type veth peer name " + peer_end) &&
              NetnsSandbox::run_command("ip link set " + local_end + " netns " + local_.name()) &&
              NetnsSandbox::run_command("ip link set " + peer_end + " netns " + peer_.name());
    const auto configure = [&](const NetnsSandbox& side, const std::string& end,
                               const std::vector<std::string>& addresses) {
      for (const auto& address : addresses) {
        ok = ok && NetnsSandbox::run_command("ip -n " + side.name() + " addr add " + address + " dev " + end);
      }
      ok = ok && NetnsSandbox::run_command("ip -n " + side.name() + " link set " + end + " up") &&
           NetnsSandbox::run_command("ip -n " + side.name() + " route add 224.0.0.0/4 dev " + end);
    };
    configure(local_, local_end, local_addresses);
    configure(peer_, peer_end, peer_addresses);
    if (!peer_addresses.empty()) {
      const std::string gateway = peer_addresses.front().substr(0, peer_addresses.front().find('/'));
      ok = ok && NetnsSandbox::run_command("ip -n " + local_.name() + " route add default via " + gateway);
    }
    available_ = ok;
  }

  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool available() const { return available_; }
  // Where the code under test runs.
  const NetnsSandbox& local() const { return local_; }
  // The other machines of the LAN.
  const NetnsSandbox& peer() const { return peer_; }

 private:
  // Deleting a namespace removes its end of the pair, and with it the other end.
  NetnsSandbox local_;
  NetnsSandbox peer_;
  bool available_ = false;
};

}  // namespace corvane::testing
