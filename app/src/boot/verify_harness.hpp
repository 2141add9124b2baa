#pragma once
// The IPC verification harness: in verification runs only, a fixed script is evaluated in each
// finished shell page that drives the native commands from inside the page and reports every
// step as a diagnostic beacon. The page learns whether a sign-in snapshot exists and what it
// holds (presence flags), never a token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace corvane::verify_harness {

inline constexpr const char* kIpcVerifyVariable = "CORVANE_IPC_VERIFY";
inline constexpr const char* kAuthSnapshotVariable = "CORVANE_VERIFY_AUTH_SNAPSHOT";
inline constexpr const char* kSkipAuthSeedVariable = "CORVANE_VERIFY_SKIP_AUTH_SEED";
inline constexpr const char* kScalarAckProbeVariable = "CORVANE_SCALAR_ACK_PROBE";

using ReadVariable = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> read_environment(const char* name);

// A switch is on only when its value is exactly "1".
bool switch_on(const ReadVariable& read, const char* name);

// The globals set before the harness runs: the snapshot's presence flags when the file it names
// reads and parses, and the skip and probe switches.
std::string harness_prefix(const ReadVariable& read);

// The harness, started 5 s after the page finished loading.
std::string harness_script(std::string_view prefix);

// Evaluates the harness in the page when CORVANE_IPC_VERIFY is "1".
void inject_if_verifying(const platform::shell::Window& window);

}  // namespace corvane::verify_harness
