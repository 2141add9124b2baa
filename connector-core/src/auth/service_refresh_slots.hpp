#pragma once
// What the service's token refresh keeps, both held by the program's sign-in state: the
// refresh-token fingerprint this process last read, wrote or wiped, and the wake-up of its
// refresh loop. The application never registers a wake-up, so signalling does
// nothing there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::auth {

// Remembered on every read and write of "auth.json" and at sign-out; the service compares it
// against a restored file and reports it on an auth reload.
struct ServiceMemoryRefreshFp {
  PoisonMutex<std::optional<std::string>> fp;
};

std::optional<std::string> service_memory_refresh_fp(ServiceMemoryRefreshFp& memory);
// An empty text is ignored: an earlier fingerprint stays.
void remember_service_memory_refresh_fp(ServiceMemoryRefreshFp& memory, std::string_view fp);

// Tries to put one wake-up into the refresh loop's bounded channel without waiting; answers
// whether it went in (a full or closed channel refuses).
using ForceRefreshSender = std::function<bool()>;

// The wake-up of the program's refresh loop; empty until the loop starts.
struct ServiceRefreshWake {
  PoisonMutex<ForceRefreshSender> sender;
};

// The service's refresh loop installs its sender here at start.
void register_service_force_refresh(ServiceRefreshWake& wake, ForceRefreshSender sender);

// Wakes the service's refresh loop at once: logs "[Auth:lifecycle] signaled service immediate
// refresh" when the wake-up went in. Never blocks.
void signal_service_immediate_refresh(ServiceRefreshWake& wake);

}  // namespace corvane::auth
