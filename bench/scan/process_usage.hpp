#pragma once
// What a scan phase cost the benchmark process: CPU time and peak resident memory.

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace corvane::bench::process_usage {

// User and system CPU time of this process so far, in seconds.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The process's peak resident memory since the last reset (VmHWM), in MiB.
inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// The process's resident memory now (VmRSS), in MiB.
inline double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Lets the next phase's peak start from what the process holds now. Heap an earlier phase freed
// goes back to the system first: the floor's reads of a large tree would otherwise stay resident
// and be counted as the scan's.
inline void reset_peak_rss() {
  (void)::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace corvane::bench::process_usage
