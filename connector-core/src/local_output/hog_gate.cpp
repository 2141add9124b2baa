#include "local_output/hog_gate.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::hog_gate {
namespace {

// The errno values ALSA's calls answer, with what each means for a device.
constexpr std::pair<int, std::string_view> kErrnoLabels[] = {
    {EBUSY, "EBUSY (device busy)"},
    {EAGAIN, "EAGAIN (device busy, try again)"},
    {EINVAL, "EINVAL (invalid argument)"},
    {ENODEV, "ENODEV (no such device)"},
    {ENXIO, "ENXIO (no such device or address)"},
    {ENOENT, "ENOENT (no such entry)"},
    {EBADFD, "EBADFD (PCM in a bad state)"},
    {EPIPE, "EPIPE (underrun)"},
    {ESTRPIPE, "ESTRPIPE (suspended)"},
    {ESHUTDOWN, "ESHUTDOWN (device shut down)"},
    {EIO, "EIO (input/output error)"},
    {ENOMEM, "ENOMEM (out of memory)"},
    {ENOSYS, "ENOSYS (not implemented)"},
    {EPERM, "EPERM (operation not permitted)"},
    {EACCES, "EACCES (permission denied)"},
    {EINTR, "EINTR (interrupted)"},
    {ETIMEDOUT, "ETIMEDOUT (timed out)"},
};

}  // namespace

std::string four_char_text(std::uint32_t value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((value >> shift) & 0xFF);
    text.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?');
  }
  return text;
}

std::string os_status_label(int status) {
  if (status == 0) return "0 (ok)";
  for (const auto& [code, label] : kErrnoLabels) {
    if (status == -code) return std::string(label);
  }
  return fmt::format("'{}' ({})", four_char_text(static_cast<std::uint32_t>(status)), status);
}

}  // namespace corvane::hog_gate
