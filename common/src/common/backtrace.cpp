#include "common/backtrace.hpp"

// The frame functions come from the libbacktrace-backed Boost library we link.
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include <array>

namespace corvane::backtrace {
namespace {

constexpr std::size_t kMaxFrames = 128;

}  // namespace

// Not inlined, so the frame it skips for itself is always there.
[[gnu::noinline]] Frames capture_frames(int skip_frames) {
  std::array<boost::stacktrace::frame::native_frame_ptr_t, kMaxFrames> buffer{};
  // One more frame to skip: capture_frames itself.
  const std::size_t skip = 1 + static_cast<std::size_t>(skip_frames < 0 ? 0 : skip_frames);
  const std::size_t count =
      boost::stacktrace::safe_dump_to(skip, buffer.data(), sizeof(buffer));
  Frames frames;
  frames.addresses.reserve(count);
  for (std::size_t i = 0; i < count && buffer[i] != nullptr; ++i) frames.addresses.push_back(buffer[i]);
  return frames;
}

std::string render(const Frames& frames) {
  std::string text;
  text.reserve(frames.addresses.size() * 96);
  for (std::size_t i = 0; i < frames.addresses.size(); ++i) {
    const std::string number = std::to_string(i);
    text.append(number.size() < 3 ? 3 - number.size() : 0, ' ');
    text += number;
    text += ": ";
    text += boost::stacktrace::to_string(boost::stacktrace::frame(frames.addresses[i]));
    text += '\n';
  }
  return text;
}

[[gnu::noinline]] std::string capture(int skip_frames) {
  return render(capture_frames(skip_frames < 0 ? 1 : skip_frames + 1));
}

}  // namespace corvane::backtrace
