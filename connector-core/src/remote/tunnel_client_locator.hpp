#pragma once
// Where the quick-tunnel client executable is found.

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace corvane::tunnel::tunnel_cloudflared {

// The extracted copy, "cloudflared" in the data directory.
std::filesystem::path extracted_client_path();

// The extracted copy when it has an execute bit; else a "cloudflared" beside the running
// executable, copied in as the extracted copy (0755); else "cloudflared" on PATH when its
// "--version" exits 0 (the bare name is answered). Fails with
// "cloudflared binary not found — tunnel disabled", after one warning that names where it looked.
Result<std::string> find_cloudflared();

}  // namespace corvane::tunnel::tunnel_cloudflared
