#include "diagnostics/host_platform.hpp"

#include <sys/utsname.h>

#include "common/ascii.hpp"

namespace corvane::host_platform {

HostPlatform read_host_platform() {
  HostPlatform platform;
  struct utsname names {};
  if (::uname(&names) == 0) {
    platform.os = ascii::lower(names.sysname);
    platform.arch = names.machine;
  }
  return platform;
}

}  // namespace corvane::host_platform
