#include "state/auth_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::tunnel {
namespace {

constexpr std::string_view kAuthTokenTarget = "corvane_connector_core::tunnel";
constexpr std::size_t kAuthTokenMaxBytes = 64 * 1024;

std::filesystem::path auth_token_path() { return auth::app_support_dir() / "auth_token"; }

// The file's bytes, never through a symbolic link; nothing for anything but a regular file of
// at most kAuthTokenMaxBytes.
std::optional<std::string> read_regular_file_no_follow(const std::filesystem::path& path) {
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kAuthTokenMaxBytes) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> load_auth_token() {
  auto text = read_regular_file_no_follow(auth_token_path());
  if (!text) return std::nullopt;
  const std::string_view trimmed = ascii::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void save_auth_token(std::string_view token) {
  const std::filesystem::path path = auth_token_path();
  Status saved = fs::create_private_dirs(path.parent_path());
  if (saved) saved = fs::write_file_atomic(path, token, fs::FileMode::Private);
  if (!saved) CORVANE_LOG_WARN(kAuthTokenTarget, "[Tunnel] auth_token save failed: {}", saved.error().message);
}

void clear_auth_token_file() {
  const std::filesystem::path path = auth_token_path();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return;
  std::filesystem::remove(path, error);
  CORVANE_LOG_INFO(kAuthTokenTarget, "[Tunnel] auth_token removed from disk");
}

}  // namespace corvane::tunnel
