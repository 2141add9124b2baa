#pragma once
// Makes every panic (an exception escaping a thread or a runtime task, or a fatal signal)
// leave a "panic" event in the diagnostic log and a one-line "PANIC" summary in the connector
// text log, written straight to the files so that they survive the process dying next.
//
// The hook is std::set_terminate plus handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT; both pass on to whatever was installed before once the record is written.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::panic_hook {

// The payload written for a panic that carries no text.
inline constexpr std::string_view kNonTextPayload = "panic payload is not text";

struct PanicRecord {
  std::string payload;
  // "file:line:column"; nothing when not known.
  std::optional<std::string> location;
  // The thread's name; "thread-ThreadId(N)" for an unnamed thread.
  std::string thread;
  // Multi-line, one frame per line.
  std::string backtrace;
};

// Installs the hook once per process; later calls do nothing.
void install();
bool is_installed();

// The calling thread's panic record for `error` (its message when it carries text).
PanicRecord record_for(std::exception_ptr error);

// Writes one panic record to both logs, unless another panic is being recorded right now
// (then nothing is written). Returns whether it wrote.
bool record_panic(const PanicRecord& record);

// The text-log line of a record, without the process tag: "PANIC payload=... location=...
// thread=... backtrace=..." with the backtrace's line feeds as " | ".
std::string panic_line(const PanicRecord& record);

// For the async runtime's escaped-task callback: records the panic (the task dies, the
// process goes on) and prints the usual report to standard error.
void report_task_panic(std::exception_ptr error, std::string_view task_name);

}  // namespace corvane::panic_hook
