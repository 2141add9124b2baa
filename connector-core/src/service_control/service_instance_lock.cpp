#include "service_control/service_instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "service_control/daemon.hpp"

namespace corvane::service_instance_lock {

Result<fs::UniqueFd> open_lock_file() {
  const auto path = daemon::instance_lock_path();
  if (Status made = fs::create_private_dirs(path.parent_path()); !made) return std::move(made).error();
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

std::optional<std::uint32_t> read_holder_pid(int fd) {
  char buffer[32];
  const ssize_t got = ::pread(fd, buffer, sizeof(buffer), 0);
  if (got <= 0) return std::nullopt;
  const auto pid = daemon::parse_pid_text(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

Attempt try_acquire_os() {
  const auto our_pid = static_cast<std::uint32_t>(::getpid());
  auto opened = open_lock_file();
  if (!opened) return std::move(opened).error();
  fs::UniqueFd fd = std::move(opened).value();
  const auto holder = read_holder_pid(fd.get());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return HeldByOther{holder, our_pid};
    return fail(fmt::format("flock: {}", std::strerror(errno)));
  }
  // The content only tells others who holds the lock; failures here change nothing.
  if (::ftruncate(fd.get(), 0) == 0) {
    const std::string text = std::to_string(our_pid);
    (void)::pwrite(fd.get(), text.data(), text.size(), 0);
  }
  return Acquired{std::move(fd), our_pid};
}

Attempt acquire_within(std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (true) {
    Attempt attempt = try_acquire_os();
    if (!std::holds_alternative<HeldByOther>(attempt) || std::chrono::steady_clock::now() >= deadline) return attempt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::uint32_t> peek_instance_lock_holder() {
  auto opened = open_lock_file();
  if (!opened) return std::nullopt;
  const auto holder = read_holder_pid(opened.value().get());
  if (!holder || *holder == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  if (!daemon::is_corvane_service_pid(*holder)) return std::nullopt;
  return holder;
}

std::optional<std::uint32_t> instance_lock_held_by_other() {
  if (const auto holder = peek_instance_lock_holder()) return holder;
  auto opened = open_lock_file();
  if (!opened) return std::nullopt;
  const int fd = opened.value().get();
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return std::nullopt;
  }
  if (errno != EWOULDBLOCK) return std::nullopt;
  const auto holder = read_holder_pid(fd);
  if (!holder || *holder == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  return holder;
}

}  // namespace corvane::service_instance_lock
