#pragma once
// The labels every device log line of the exclusive engine gives a status: what the device
// layer answered, by name. On this platform the statuses are ALSA's negative errno values.

#include <cstdint>
#include <string>

namespace corvane::hog_gate {

// Four bytes of a 32-bit value from the most significant on, each itself when printable ASCII
// and "?" otherwise.
std::string four_char_text(std::uint32_t value);

// "EBUSY (device busy)" for an errno value ALSA answers, "0 (ok)" for success, and for any
// other value its four-character text and signed decimal: "'????' (-10863)".
std::string os_status_label(int status);

}  // namespace corvane::hog_gate
