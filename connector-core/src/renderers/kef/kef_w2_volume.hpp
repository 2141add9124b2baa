#pragma once
// The KEF W2 speakers' own volume road: the record of consecutive failed native calls that
// switches a speaker to its generic road (RAAT or UPnP) after three in a row, and the routing
// of a volume set through it. The native HTTP calls themselves
// are the native volume client's.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "model/device_profile.hpp"

namespace corvane::kef_w2_volume {

class KefVolumeClient;

inline constexpr std::uint32_t kFallbackThreshold = 3;

// Consecutive failed native calls per speaker; the program keeps one, in its transport runtime.
struct NativeFailures {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> counts;  // guarded by mutex
};

bool native_fallback_active(NativeFailures& failures, std::string_view renderer_id);
// True when this failure switched the speaker to its generic road.
bool record_native_failure(NativeFailures& failures, std::string_view renderer_id);
void record_native_success(NativeFailures& failures, std::string_view renderer_id);

enum class RouteOutcome { HandledNatively, NotHandled };

// The native road for a W2 speaker (told by its `profile`) that has not fallen back; the caller sets the volume its
// generic way when not handled. Without the native client (`kef` null) the native call fails
// as "not available yet".
RouteOutcome route_set_volume(NativeFailures& failures, KefVolumeClient* kef,
                              std::string_view renderer_id, const std::string& ip,
                              const device_profile::DeviceProfile& profile, std::uint8_t volume);

}  // namespace corvane::kef_w2_volume
