#pragma once
// The web interface's own preferences, kept on disk in `web_state.json` so that they outlive
// the web view's storage, and put back into the page's localStorage when the shell page loads.
// Only an allow-list of keys is stored, and nothing that looks like sign-in material: such keys
// and values are refused on write and dropped on read.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::web_state {

using Entries = std::map<std::string, std::string>;  // ascending byte order of the keys

inline constexpr std::size_t kMaxFileBytes = 1'048'576;

std::filesystem::path web_state_path();

// The stored entries that pass the allow-list and the secret test; empty when the file is
// missing, unreadable or malformed. Never rewrites the file.
Entries load_file();
// Replaces the file (mode 0600) with the entries that pass the same filter; a crash leaves the
// old or the new file. Fails with the system's text, or the byte-cap text.
Status save_entries(const Entries& entries);
// One entry checked and stored; an empty value removes the key.
Status set_entry(const std::string& key, const std::string& value);
// All entries checked first (ascending key order, the first refusal names its key); applied
// whole or not at all.
Status set_entries(const Entries& entries);

bool is_allowed_key(std::string_view key);
bool is_forbidden_key(std::string_view key);
bool value_looks_like_secret(std::string_view value);

// The script that restores every stored entry the page does not hold; empty when nothing is
// stored.
std::string localstorage_seed_js();
// Escaped for a single-quoted script string.
std::string js_escape(std::string_view text);

// The page's seed reports of one application: only the first is logged. The app keeps one in
// its shared state.
class SeedReportLog {
 public:
  void report(std::uint32_t keys_restored, std::uint32_t keys_skipped);

 private:
  std::atomic<bool> logged_{false};
};

}  // namespace corvane::web_state
