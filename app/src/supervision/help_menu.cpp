#include "supervision/help_menu.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "logging/log_sanitizer.hpp"
#include "platform/file_manager.hpp"

namespace corvane::help_menu {
namespace {

namespace stdfs = std::filesystem;

std::string errno_reason() { return std::strerror(errno); }

bool has_content(const std::string& text) { return !ascii::is_blank(text); }

std::string section_name(const stdfs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  return utf8::is_valid_utf8(name) && !name.empty() ? name : std::string(fallback);
}

std::string section(const stdfs::path& path, std::string_view fallback, const std::string& tail) {
  return "--- " + section_name(path, fallback) + " ---\n" + tail;
}

bool is_connector_log_name(const std::string& name) {
  return utf8::is_valid_utf8(name) && name.size() >= 16 && name.starts_with(logging::kBaseName) &&
         name.ends_with(".log");
}

struct DatedFile {
  stdfs::path path;
  std::optional<stdfs::file_time_type> modified;
};

// The connector log files of `log_dir`, newest first; those without a time come last.
Result<std::vector<stdfs::path>> connector_logs_newest_first(const stdfs::path& log_dir) {
  std::error_code error;
  stdfs::directory_iterator entries(log_dir, error);
  if (error) return fail("Cannot read log directory: " + error.message());
  std::vector<DatedFile> files;
  for (const stdfs::directory_entry& entry : entries) {
    if (!is_connector_log_name(entry.path().filename().string())) continue;
    DatedFile file{entry.path(), std::nullopt};
    if (const auto modified = entry.last_write_time(error); !error) file.modified = modified;
    files.push_back(std::move(file));
  }
  std::stable_sort(files.begin(), files.end(), [](const DatedFile& a, const DatedFile& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  std::vector<stdfs::path> paths;
  for (DatedFile& file : files) paths.push_back(std::move(file.path));
  return paths;
}

}  // namespace

Result<std::string> tail_file(const stdfs::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + errno_reason());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_reason());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return std::string();
  const std::uint64_t length = std::min(max_bytes, size);
  if (::lseek(fd, static_cast<off_t>(size - length), SEEK_SET) < 0) {
    return fail("seek " + path.string() + ": " + errno_reason());
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + path.string() + ": " + errno_reason());
    if (n == 0) return fail("read " + path.string() + ": failed to fill whole buffer");
    got += static_cast<std::size_t>(n);
  }
  std::string text = utf8::to_valid_utf8(bytes);
  if (max_bytes < size) {
    if (const std::size_t feed = text.find('\n'); feed != std::string::npos) text.erase(0, feed + 1);
  }
  return text;
}

Result<std::string> read_support_log_snippet_inner(std::uint64_t budget) {
  return read_support_log_snippet_from(budget, diagnostic_log::get_all_log_paths(), logging::log_dir());
}

Result<std::string> read_support_log_snippet_from(std::uint64_t budget,
                                                  const std::vector<stdfs::path>& diagnostic_files,
                                                  const stdfs::path& log_dir) {
  std::vector<std::string> sections;
  for (const stdfs::path& file : diagnostic_files) {
    if (budget == 0) break;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;
    Result<std::string> tail = tail_file(file, std::min(budget, kDiagnosticFileShareBytes));
    if (!tail) return tail.error();
    if (!has_content(*tail)) continue;
    budget -= std::min<std::uint64_t>(budget, tail->size());
    sections.push_back(section(file, "corvane-diagnostic.jsonl", *tail));
  }

  std::error_code error;
  if (budget > 0 && stdfs::is_directory(log_dir, error)) {
    Result<std::vector<stdfs::path>> files = connector_logs_newest_first(log_dir);
    if (!files) return files.error();
    const std::uint64_t share = std::max(budget / 2, kConnectorFileMinimumBytes);
    const std::uint64_t first_read = std::min(budget, share);
    if (!files->empty()) {
      Result<std::string> newest = tail_file((*files)[0], first_read);
      if (!newest) return newest.error();
      const bool has_second = files->size() > 1;
      if (has_content(*newest)) {
        sections.push_back(section((*files)[0], "CorvaneConnector.log", *newest));
        if (newest->size() < budget && has_second) {
          Result<std::string> second = tail_file((*files)[1], std::min(share, budget - newest->size()));
          if (!second) return second.error();
          if (has_content(*second)) sections.push_back(section((*files)[1], "CorvaneConnector.log", *second));
        }
      } else if (has_second) {
        Result<std::string> second = tail_file((*files)[1], first_read);
        if (!second) return second.error();
        if (has_content(*second)) sections.push_back(section((*files)[1], "CorvaneConnector.log", *second));
      }
    }
  }

  if (sections.empty()) return std::string();
  std::string joined;
  for (std::size_t at = 0; at < sections.size(); ++at) {
    if (at > 0) joined += "\n\n";
    joined += sections[at];
  }
  // A sanitiser fault yields nothing rather than unsanitised text.
  return log_sanitizer::sanitize_support_log_text(joined).value_or(std::string());
}

stdfs::path log_reveal_target(const stdfs::path& log_dir) {
  std::error_code error;
  for (const std::string_view name : {logging::kActiveLogFileName, logging::kPrimaryLogFileName}) {
    if (stdfs::exists(log_dir / name, error)) return log_dir / name;
  }
  return log_dir;
}

Status reveal_logs_inner() {
  const Status revealed = platform::file_manager::reveal(log_reveal_target(logging::log_dir()));
  if (!revealed) return fail("Failed to open the file manager: " + revealed.error().message);
  return {};
}

}  // namespace corvane::help_menu
