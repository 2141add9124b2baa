#pragma once
// The operating system and machine architecture as uname reports them, for the start beacon
// and the fleet records.

#include <string>

namespace corvane::host_platform {

struct HostPlatform {
  std::string os = "unknown";    // the kernel name lowered: "linux"
  std::string arch = "unknown";  // the machine: "x86_64", "aarch64"
};

HostPlatform read_host_platform();

}  // namespace corvane::host_platform
