#pragma once
// The relay token: one random text per process that identifies it towards the relay and the
// local transport paths. Minted once at start, never replaced, never logged (only its length).

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::zelto_bridge {

// Mints the token ("relay_" + a version 4 UUID, 42 characters) unless one exists already.
void init_relay_token_at_process_start();

// A copy of the token; nothing before it is minted.
std::optional<std::string> relay_token_snapshot();

// An outside test harness learns this process's token from a file: only while
// CORVANE_RELAY_HARNESS_FILE is "1", and only in the user's private runtime folder (0700),
// as "corvane-harness-relay-config.json" with mode 0600. Without the switch no file is written.
inline constexpr const char* kRelayHarnessFileVariable = "CORVANE_RELAY_HARNESS_FILE";
std::optional<std::filesystem::path> relay_harness_file_path();

}  // namespace corvane::zelto_bridge
