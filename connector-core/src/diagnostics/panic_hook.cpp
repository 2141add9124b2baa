#include "diagnostics/panic_hook.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/backtrace.hpp"
#include "common/fs.hpp"
#include "common/thread_name.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"

namespace corvane::panic_hook {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kAltStackSize = 64 * 1024;

// The hook of the process: the terminate handler and the fatal-signal handlers are the
// process's, and a signal handler reaches only static storage. Everything the signal handler
// needs is prepared at install: it may not allocate.
struct InstalledHook {
  std::atomic<bool> INSTALLED{false};
  std::atomic<bool> HOOK_ACTIVE{false};
  // Set once the terminate path has written its record: the abort that follows must not be
  // recorded a second time as a signal.
  std::atomic<bool> TERMINATE_RECORDED{false};
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous_actions[kFatalSignals.size()]{};
  char diagnostic_path[kPathCapacity]{};
  char text_log_path[kPathCapacity]{};
  char process_comm[16]{};
  long utc_offset_seconds = 0;
  alignas(16) char alt_stack[kAltStackSize]{};
};
constinit InstalledHook hook;

std::string thread_display_name() {
  std::string name = thread_name::current();
  if (name == "unnamed") return "thread-" + thread_name::current_id_text();
  return name;
}

std::string payload_of(std::exception_ptr error) {
  if (!error) return std::string(kNonTextPayload);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string(kNonTextPayload);
  } catch (...) {
  }
  return std::string(kNonTextPayload);
}

void write_record(const PanicRecord& record) {
  diagnostic_log::log_panic_sync(
      record.payload,
      record.location ? std::optional<std::string_view>(*record.location) : std::nullopt,
      record.thread, record.backtrace);
  logging::append_panic_line_sync(panic_line(record));
}

[[noreturn]] void on_terminate() {
  try {
    if (!hook.HOOK_ACTIVE.exchange(true)) {
      write_record(record_for(std::current_exception()));
      hook.HOOK_ACTIVE.store(false);
    }
  } catch (...) {
    // A failure while recording still ends in the previous handler's report.
  }
  hook.TERMINATE_RECORDED.store(true);
  if (hook.previous_terminate != nullptr) hook.previous_terminate();
  std::abort();
}

// ---- async-signal-safe writing --------------------------------------------------------

class SignalBuffer {
 public:
  void append(const char* text) { append(text, std::strlen(text)); }
  void append(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && used_ < sizeof data_; ++i) data_[used_++] = text[i];
  }
  void append_char(char c) { append(&c, 1); }
  void append_unsigned(std::uint64_t value, int min_digits = 1) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 24);
    while (count < min_digits && count < 24) digits[count++] = '0';
    while (count > 0) append_char(digits[--count]);
  }
  void append_hex(std::uintptr_t value) {
    append("0x");
    char digits[2 * sizeof value];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (count > 0) append_char(digits[--count]);
  }
  // JSON string content: quotes, backslashes and control bytes escaped.
  void append_json_escaped(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        append_char('\\');
        append_char(static_cast<char>(c));
      } else if (c == '\n') {
        append("\\n");
      } else if (c < 0x20) {
        append("\\u00");
        append_char("0123456789abcdef"[c >> 4]);
        append_char("0123456789abcdef"[c & 0xf]);
      } else {
        append_char(static_cast<char>(c));
      }
    }
  }
  const char* data() const { return data_; }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  char data_[16384];
  std::size_t used_ = 0;
};

// The signal handler's scratch space, in static storage for the same reason.
struct SignalScratch {
  SignalBuffer signal_line;
  char signal_payload[96]{};
  char signal_thread[48]{};
  char signal_backtrace[8192]{};
};
SignalScratch signal_scratch;

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void copy_into(char* target, std::size_t capacity, const SignalBuffer& from) {
  const std::size_t length = from.size() < capacity - 1 ? from.size() : capacity - 1;
  std::memcpy(target, from.data(), length);
  target[length] = '\0';
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// RFC 3339 local time with milliseconds and the offset in force at install.
void append_timestamp(SignalBuffer& out) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + hook.utc_offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t seconds_of_day = local % 86400;
  if (seconds_of_day < 0) {
    seconds_of_day += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  out.append_unsigned(static_cast<std::uint64_t>(year), 4);
  out.append_char('-');
  out.append_unsigned(month, 2);
  out.append_char('-');
  out.append_unsigned(day, 2);
  out.append_char('T');
  out.append_unsigned(static_cast<std::uint64_t>(seconds_of_day / 3600), 2);
  out.append_char(':');
  out.append_unsigned(static_cast<std::uint64_t>(seconds_of_day % 3600 / 60), 2);
  out.append_char(':');
  out.append_unsigned(static_cast<std::uint64_t>(seconds_of_day % 60), 2);
  out.append_char('.');
  out.append_unsigned(static_cast<std::uint64_t>(now.tv_nsec / 1'000'000), 3);
  const long magnitude = hook.utc_offset_seconds < 0 ? -hook.utc_offset_seconds : hook.utc_offset_seconds;
  out.append_char(hook.utc_offset_seconds < 0 ? '-' : '+');
  out.append_unsigned(static_cast<std::uint64_t>(magnitude / 3600), 2);
  out.append_char(':');
  out.append_unsigned(static_cast<std::uint64_t>(magnitude % 3600 / 60), 2);
}

void append_to_file(const char* path, const SignalBuffer& line) {
  if (path[0] == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Only async-signal-safe calls from here on: no allocation, no locks, no stdio.
void write_signal_record(int signal, const siginfo_t* info) {
  SignalBuffer& scratch = signal_scratch.signal_line;

  scratch.clear();
  scratch.append("fatal signal ");
  scratch.append(signal_name(signal));
  scratch.append(" (");
  scratch.append_unsigned(static_cast<std::uint64_t>(signal));
  scratch.append(")");
  if (info != nullptr && signal != SIGABRT) {
    scratch.append(" at address ");
    scratch.append_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  copy_into(signal_scratch.signal_payload, sizeof signal_scratch.signal_payload, scratch);

  char kernel_name[17] = {};
  ::prctl(PR_GET_NAME, kernel_name, 0, 0, 0);
  const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  scratch.clear();
  // A thread that was never named carries the process's own name.
  if (kernel_name[0] == '\0' ||
      (std::strcmp(kernel_name, hook.process_comm) == 0 && tid != static_cast<std::uint64_t>(::getpid()))) {
    scratch.append("thread-ThreadId(");
    scratch.append_unsigned(tid);
    scratch.append(")");
  } else {
    scratch.append(kernel_name);
  }
  copy_into(signal_scratch.signal_thread, sizeof signal_scratch.signal_thread, scratch);

  void* frames[64];
  const int frame_count = ::backtrace(frames, 64);
  scratch.clear();
  for (int i = 0; i < frame_count; ++i) {
    if (i > 0) scratch.append_char('\n');
    scratch.append("  ");
    scratch.append_unsigned(static_cast<std::uint64_t>(i));
    scratch.append(": ");
    scratch.append_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  copy_into(signal_scratch.signal_backtrace, sizeof signal_scratch.signal_backtrace, scratch);

  SignalBuffer& line = signal_scratch.signal_line;
  line.clear();
  line.append("{\"cat\":\"system\",\"data\":{\"backtrace\":\"");
  line.append_json_escaped(signal_scratch.signal_backtrace);
  line.append("\",\"location\":null,\"payload\":\"");
  line.append_json_escaped(signal_scratch.signal_payload);
  line.append("\",\"thread\":\"");
  line.append_json_escaped(signal_scratch.signal_thread);
  line.append("\"},\"level\":\"error\",\"msg\":\"panic\",\"ts\":\"");
  append_timestamp(line);
  line.append("\"}\n");
  append_to_file(hook.diagnostic_path, line);

  line.clear();
  const std::string_view tag = logging::process_tag();
  line.append(tag.data(), tag.size());
  line.append(" PANIC payload=");
  line.append(signal_scratch.signal_payload);
  line.append(" location=unknown thread=");
  line.append(signal_scratch.signal_thread);
  line.append(" backtrace=");
  for (const char* p = signal_scratch.signal_backtrace; *p != '\0'; ++p) {
    if (*p == '\n') line.append(" | ");
    else line.append_char(*p);
  }
  line.append_char('\n');
  append_to_file(hook.text_log_path, line);

  static const char kReport[] = "corvane: fatal signal, panic record written\n";
  (void)!::write(STDERR_FILENO, kReport, sizeof kReport - 1);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const bool already_recorded = signal == SIGABRT && hook.TERMINATE_RECORDED.load();
  if (!already_recorded && !hook.HOOK_ACTIVE.exchange(true)) {
    write_signal_record(signal, info);
    // The process ends now; the flag stays set so no other thread starts a record.
  }
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] != signal) continue;
    const struct sigaction& previous = hook.previous_actions[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
      previous.sa_handler(signal);
      return;
    }
    ::sigaction(signal, &previous, nullptr);
    // Blocked inside this handler, the signal arrives again with the old disposition as
    // soon as the handler returns (a fault re-runs the faulting instruction anyway).
    ::raise(signal);
    return;
  }
}

void copy_path(char* target, const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.size() >= kPathCapacity) {
    target[0] = '\0';
    return;
  }
  std::memcpy(target, text.c_str(), text.size() + 1);
}

}  // namespace

PanicRecord record_for(std::exception_ptr error) {
  PanicRecord record;
  record.payload = payload_of(error);
  record.thread = thread_display_name();
  record.backtrace = backtrace::capture(1);
  return record;
}

std::string panic_line(const PanicRecord& record) {
  std::string line = "PANIC payload=" + record.payload +
                     " location=" + (record.location ? *record.location : "unknown") +
                     " thread=" + record.thread + " backtrace=";
  for (const char c : record.backtrace) {
    if (c == '\n') line += " | ";
    else line += c;
  }
  return line;
}

bool record_panic(const PanicRecord& record) {
  if (hook.HOOK_ACTIVE.exchange(true)) return false;
  try {
    write_record(record);
  } catch (...) {
  }
  hook.HOOK_ACTIVE.store(false);
  return true;
}

void report_task_panic(std::exception_ptr error, std::string_view task_name) {
  const PanicRecord record = record_for(error);
  record_panic(record);
  std::fprintf(stderr, "thread '%s' panicked in task '%.*s': %s\n", record.thread.c_str(),
               static_cast<int>(task_name.size()), task_name.data(), record.payload.c_str());
}

bool is_installed() { return hook.INSTALLED.load(); }

void install() {
  if (hook.INSTALLED.exchange(true)) return;

  const std::filesystem::path diagnostic = diagnostic_log::process_log().path();
  const std::filesystem::path text_log = logging::active_connector_log_path();
  (void)fs::create_private_dirs(diagnostic.parent_path());
  (void)fs::create_private_dirs(text_log.parent_path());
  copy_path(hook.diagnostic_path, diagnostic);
  copy_path(hook.text_log_path, text_log);
  ::prctl(PR_GET_NAME, hook.process_comm, 0, 0, 0);
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) hook.utc_offset_seconds = local.tm_gmtoff;
  // The first call of backtrace() loads the unwinder, which allocates: do it here, not in a
  // signal handler.
  void* warm_up[2];
  (void)::backtrace(warm_up, 2);

  // A stack overflow can only be recorded on a stack of its own (for the installing thread).
  stack_t alternate{};
  alternate.ss_sp = hook.alt_stack;
  alternate.ss_size = kAltStackSize;
  (void)::sigaltstack(&alternate, nullptr);

  hook.previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &hook.previous_actions[i]);
  }
}

}  // namespace corvane::panic_hook
