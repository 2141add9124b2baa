#pragma once
// Whether a data directory is a throw-away one that an automated test harness made under a
// temporary root, and a guard that refuses to go on with any other: harness-only code that
// kills and respawns processes on the redirected data directory must never reach a user's
// real data.

#include <filesystem>
#include <string_view>

namespace corvane::test_support_isolation {

// True when the path, with its links resolved (as given, lexically normalised, when it does
// not resolve), lies under a temporary root by whole path components, the root itself
// included: /tmp (the platform's temporary directory) and the absolute values of TMPDIR, TEMP
// and TMP that are not blank. Nothing needs to exist there. The file-system root is never a
// temporary root.
bool is_isolated_temp_root(const std::filesystem::path& path);

// Returns only when `support_dir` is an isolated temporary root; otherwise the process stops
// with "[test-isolation] {context}: refused support dir that is not under a temp root: {dir}".
void assert_isolated_support_dir(const std::filesystem::path& support_dir, std::string_view context);

}  // namespace corvane::test_support_isolation
