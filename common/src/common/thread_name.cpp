#include "common/thread_name.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace corvane::thread_name {
namespace {

thread_local std::string given_name;

std::uint64_t next_thread_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void set_current(std::string_view name) {
  given_name.assign(name);
  // The kernel keeps at most 15 bytes of a thread name.
  std::string kernel_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current() {
  if (!given_name.empty()) return given_name;
  // The main thread carries the process's name; any other unnamed thread inherits it too,
  // so only an explicitly given name counts.
  return "unnamed";
}

std::string current_id_text() {
  thread_local const std::uint64_t number = next_thread_number();
  return "ThreadId(" + std::to_string(number) + ")";
}

}  // namespace corvane::thread_name
