#include "auth/refused_fps.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/revoked_family.hpp"
#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

// Far more refusals than a machine ever sees; a larger file is not ours.
constexpr std::uintmax_t kRefusedFpsMaxBytes = 4 * 1024 * 1024;

std::optional<FingerprintSet> json_array_of_strings(std::string_view text) {
  auto parsed = json::parse_strict(text, kRefusedFpsMaxBytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  FingerprintSet set;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    set.insert(element.get<std::string>());
  }
  return set;
}

FingerprintSet fingerprint_lines(std::string_view text) {
  FingerprintSet set;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = ascii::trim(text.substr(0, end));
    if (!line.empty()) set.emplace(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return set;
}

// The file's set, or nothing when it exists but cannot be read: an update must then leave it
// alone rather than replace it with a set that lacks its entries.
std::optional<FingerprintSet> read_refused_fps_file() {
  auto text = fs::read_file(refused_fps_path(), kRefusedFpsMaxBytes);
  if (text) return parse_refused_fps(*text);
  std::error_code error;
  if (!std::filesystem::exists(refused_fps_path(), error) && !error) return FingerprintSet{};
  return std::nullopt;
}

// An exclusive flock on "auth.refused_fps.lock", held for one read-modify-write of the set.
// The lock file is never deleted: a process may be waiting on it.
class RefusedFpsFileLock {
 public:
  RefusedFpsFileLock() {
    const int fd = ::open((app_support_dir() / "auth.refused_fps.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    fd_ = fs::UniqueFd(fd);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = fs::UniqueFd();
        return;
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  fs::UniqueFd fd_;  // closing it releases the flock
};

}  // namespace

std::filesystem::path refused_fps_path() { return app_support_dir() / "auth.refused_fps"; }

FingerprintSet parse_refused_fps(std::string_view text) {
  if (ascii::is_blank(text)) return {};
  if (auto set = json_array_of_strings(text)) return std::move(*set);
  return fingerprint_lines(text);
}

FingerprintSet load_persisted_refused_fps() { return read_refused_fps_file().value_or(FingerprintSet{}); }

void persist_refused_fp(std::string_view fp) {
  if (!fs::create_private_dirs(app_support_dir())) return;
  const RefusedFpsFileLock lock;
  // Without the lock the other program's update could be lost: better to skip ours.
  if (!lock.held()) return;
  auto set = read_refused_fps_file();
  if (!set || set->contains(fp)) return;
  set->emplace(fp);
  const nlohmann::json array(*set);
  // Lines of a hand-edited file need not be UTF-8; they must not stop the write.
  const std::string text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)fs::write_file_atomic(refused_fps_path(), text, fs::FileMode::Private);
}

void clear_persisted_refused_markers() {
  std::error_code ignored;
  std::filesystem::remove(refused_fps_path(), ignored);
  std::filesystem::remove(revoked_tombstone_path(), ignored);
}

}  // namespace corvane::auth
