#include "diagnostics/diagnostics_export_tails.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "diagnostics/log_line_time.hpp"

namespace corvane::diagnostics_export {
namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }
  // Exactly `length` bytes at `offset`, or nothing.
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  int fd_;
};

std::string system_error_text(int error) { return std::strerror(error); }

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls `each` with every line of `text`; a line feed at the very end ends the last line.
template <typename Each>
void for_each_line(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      each(without_carriage_return(text.substr(start)));
      return;
    }
    each(without_carriage_return(text.substr(start, end - start)));
    start = end + 1;
  }
}

// Where the last "\n" before `end` lies in `text` (string_view's rfind looks byte by byte).
std::size_t last_feed_before(std::string_view text, std::size_t end) {
  const void* found = ::memrchr(text.data(), '\n', end);
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path, int& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

LogTail failed(std::string error, std::uint64_t file_bytes = 0) {
  LogTail tail;
  tail.error = std::move(error);
  tail.file_bytes = file_bytes;
  return tail;
}

}  // namespace

Instant retention_cutoff(Instant now) {
  if (now - Instant{} < kRetention) return Instant{};
  return now - kRetention;
}

bool line_within_retention(std::string_view line, Instant cutoff) {
  const std::optional<std::int64_t> stamp = line_unix_seconds(line);
  return !stamp || Instant{std::chrono::seconds(*stamp)} >= cutoff;
}

namespace {

// `filter_lines_by_age` of `text` from `from` on, written over `text` itself: a kept line never
// moves forward, so each is read before anything is written over it.
void keep_recent_lines_in_place(std::string& text, std::size_t from, Instant cutoff) {
  std::size_t written = 0;
  bool first = true;
  for_each_line(std::string_view(text).substr(from), [&](std::string_view line) {
    if (!line_within_retention(line, cutoff)) return;
    if (!first) text[written++] = '\n';
    first = false;
    const std::size_t line_start = static_cast<std::size_t>(line.data() - text.data());
    std::memmove(text.data() + written, text.data() + line_start, line.size());
    written += line.size();
  });
  text.resize(written);
}

}  // namespace

std::string filter_lines_by_age(std::string_view text, Instant cutoff) {
  std::string kept;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!line_within_retention(line, cutoff)) return;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  });
  return kept;
}

LogTail tail_text_file(const std::filesystem::path& path) {
  return tail_text_file(path, std::chrono::system_clock::now());
}

LogTail tail_text_file(const std::filesystem::path& path, Instant now) {
  int error = 0;
  if (!file_size(path, error)) return failed("file not found: " + path.string());
  const std::optional<std::uint64_t> size = file_size(path, error);
  if (!size) return failed("metadata error: " + system_error_text(error));
  if (*size == 0) return {};
  const Instant cutoff = retention_cutoff(now);
  const ReadOnlyFile file(path);
  if (!file.is_open()) return failed("open error: " + system_error_text(errno), *size);
  const std::uint64_t length = std::min(*size, kTailReadWindowBytes);
  std::optional<std::string> bytes = file.read_at(*size - length, static_cast<std::size_t>(length));
  if (!bytes) return failed("read failed", *size);
  LogTail tail;
  // One buffer from read to result: a log of valid text is its own repair, and the filter
  // writes over it.
  tail.text = utf8::is_valid_utf8(*bytes) ? std::move(*bytes) : utf8::to_valid_utf8(*bytes);
  bytes.reset();
  const bool larger_than_window = *size > kTailReadWindowBytes;
  std::size_t window_start = 0;
  if (larger_than_window) {
    if (const std::size_t first_feed = tail.text.find('\n'); first_feed != std::string::npos) {
      window_start = first_feed + 1;
    }
  }
  const std::size_t window_size = tail.text.size() - window_start;
  keep_recent_lines_in_place(tail.text, window_start, cutoff);
  tail.file_bytes = *size;
  tail.included_bytes = tail.text.size();
  tail.truncated = larger_than_window || tail.text.size() < window_size;
  return tail;
}

LogTail tail_tagged_lines(const std::filesystem::path& path, std::string_view tag) {
  return tail_tagged_lines(path, tag, std::chrono::system_clock::now());
}

LogTail tail_tagged_lines(const std::filesystem::path& path, std::string_view tag, Instant now) {
  int error = 0;
  const std::optional<std::uint64_t> size = file_size(path, error);
  if (!size) return failed("file not found: " + path.string());
  if (*size == 0) return {};
  const Instant cutoff = retention_cutoff(now);
  const ReadOnlyFile file(path);
  if (!file.is_open()) return failed("open error: " + system_error_text(errno), *size);

  LogTail tail;
  tail.file_bytes = *size;
  tail.truncated = *size > kTailReadWindowBytes;
  // The taken lines, newest first and joined with "\n" in one buffer: tens of thousands of
  // lines held as strings of their own would leave the heap fragmented after the export.
  std::string taken_newest_first;
  // Reserved, not grown: pages never written are never resident, and no chain of ever larger
  // copies is left behind in the heap.
  taken_newest_first.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, kTaggedTailCapBytes)));
  std::uint64_t total = 0;
  // Bytes of the line that begins before the chunk just read; examined once its start is known.
  std::string carry;
  std::uint64_t position = *size;
  bool at_file_end = true;
  bool scan_ended = false;

  // Examines one whole line; false ends the scan.
  // Most lines are valid text without the tag: they are looked at in place, not copied. The tag
  // is ASCII, which the repair of broken text never adds, removes or splits.
  std::string repaired;
  const auto examine = [&](std::string_view raw_line) {
    std::string_view line = without_carriage_return(raw_line);
    if (line.find(tag) == std::string_view::npos) return true;
    if (!utf8::is_valid_utf8(line)) {
      repaired = utf8::to_valid_utf8(line);
      line = repaired;
    }
    if (!line_within_retention(line, cutoff)) return true;
    if (total + line.size() >= kTaggedTailCapBytes) {
      tail.truncated = true;
      return false;
    }
    if (total > 0) taken_newest_first += '\n';
    total += line.size() + 1;
    taken_newest_first += line;
    return true;
  };

  while (position > 0 && !scan_ended) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(position, kTaggedTailChunkBytes));
    position -= length;
    std::optional<std::string> chunk = file.read_at(position, length);
    if (!chunk) break;
    chunk->append(carry);
    std::string_view buffer = *chunk;
    if (at_file_end && !buffer.empty() && buffer.back() == '\n') buffer.remove_suffix(1);
    at_file_end = false;
    // Whole lines are those after a line feed inside this buffer; the text before the first
    // feed is whole only at the start of the file.
    std::size_t end = buffer.size();
    while (!scan_ended) {
      const std::size_t feed = last_feed_before(buffer, end);
      if (feed == std::string_view::npos) break;
      if (!examine(buffer.substr(feed + 1, end - feed - 1))) scan_ended = true;
      end = feed;
    }
    if (scan_ended) break;
    carry.assign(buffer.substr(0, end));
    if (position == 0) {
      examine(carry);
    } else if (carry.size() >= kTaggedTailCapBytes) {
      // A line this long could never be taken whole.
      tail.truncated = true;
      break;
    }
  }

  tail.included_bytes = total;
  if (total == 0) {
    tail.text = "(no lines matching " + std::string(tag) + " in tail window)";
    return tail;
  }
  // File order in place: the whole buffer reversed puts the lines in order, each then reversed
  // back (no line holds a "\n").
  std::reverse(taken_newest_first.begin(), taken_newest_first.end());
  for (auto line_start = taken_newest_first.begin(); line_start != taken_newest_first.end();) {
    const auto line_end = std::find(line_start, taken_newest_first.end(), '\n');
    std::reverse(line_start, line_end);
    line_start = line_end == taken_newest_first.end() ? line_end : line_end + 1;
  }
  tail.text = std::move(taken_newest_first);
  return tail;
}

std::string format_tail_section(const LogTail& tail) {
  if (tail.error) return "(skipped: " + *tail.error + ")";
  if (!tail.truncated) return tail.text;
  return fmt::format("TRUNCATED: last {} of {} bytes\n{}", tail.included_bytes, tail.file_bytes, tail.text);
}

std::string format_tail_section(LogTail&& tail) {
  if (tail.error || !tail.truncated) return format_tail_section(std::as_const(tail));
  tail.text.insert(0, fmt::format("TRUNCATED: last {} of {} bytes\n", tail.included_bytes, tail.file_bytes));
  return std::move(tail.text);
}

std::string format_section(std::string_view name, std::string_view body, std::optional<std::string_view> detail) {
  std::string framed = "=== BEGIN ";
  framed += name;
  if (detail) {
    framed += " (";
    framed += *detail;
    framed += ')';
  }
  framed += " ===\n";
  framed += body;
  framed += "\n=== END ";
  framed += name;
  framed += " ===\n\n";
  return framed;
}

}  // namespace corvane::diagnostics_export
