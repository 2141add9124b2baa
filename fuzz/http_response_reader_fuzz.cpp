// libFuzzer target: the reader of renderers' HTTP answers, fed at once and in pieces of every
// size from 1 to 9, which must agree; no body longer than the bytes given, no read past them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http_response_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::http_wire;
  if (size == 0) return 0;
  // The first byte picks the request the answer is for (HEAD or not).
  const bool answers_head_request = (data[0] & 1) != 0;
  const std::string_view received(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ReadAnswer whole = read_whole_answer(received, answers_head_request);
  if (whole.body.size() > received.size()) std::abort();
  if (whole.state != ResponseReader::State::complete && whole.state != ResponseReader::State::failed) std::abort();
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    ResponseReader reader(answers_head_request);
    std::string body;
    std::size_t used_total = 0;
    for (std::size_t at = 0; at < received.size(); at += piece) {
      const auto part = received.substr(at, piece);
      const auto used = reader.feed(part, [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
      if (used > part.size()) std::abort();
      used_total += used;
      if (reader.state() == ResponseReader::State::complete || reader.state() == ResponseReader::State::failed) break;
    }
    reader.finish();
    if (used_total > received.size()) std::abort();
    if (reader.state() != whole.state || body != whole.body || reader.head().status != whole.head.status) std::abort();
  }
  return 0;
}
