#pragma once
// The relay evidence log: lines that explain a stuck IPC relay (lock-holder dumps and the like),
// written only while the process runs in forced post-message IPC mode.
//
// The file is "corvane-relay-evidence-<pid>.log" in the user's private runtime folder
// (logging::private_runtime_dir()), folder 0700, file 0600, never through a symbolic link.

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::relay_evidence {

// In forced post-message IPC mode, names this process's evidence file, creates it and writes the
// record "[relay-evidence] opened"; otherwise turns evidence off for the process. Later calls
// decide anew.
void init_at_process_start();

// Appends "<process tag> <line>\n" when forced post-message IPC mode is on and the file was
// named at start; otherwise, and on any error, does nothing.
void write_line(std::string_view line);

// Forced post-message IPC mode of the process. The IPC transport decides it at start and sets
// it here, before init_at_process_start; until then it is off.
void set_force_postmessage_ipc(bool on);
bool force_postmessage_ipc();

// The file named by init_at_process_start, if any.
std::optional<std::filesystem::path> evidence_path();

}  // namespace corvane::relay_evidence
