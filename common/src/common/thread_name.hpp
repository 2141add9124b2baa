#pragma once
// Names of threads as the system shows them in logs and lock-holder records.

#include <string>
#include <string_view>

namespace corvane::thread_name {

// Names the calling thread (the kernel keeps the first 15 bytes; the whole name is kept for our records).
void set_current(std::string_view name);
// The name given with set_current, else "unnamed".
std::string current();
// "ThreadId(N)": a small number unique to the thread for the process's lifetime.
std::string current_id_text();

}  // namespace corvane::thread_name
