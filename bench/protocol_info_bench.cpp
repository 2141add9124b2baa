// Sink protocolInfo parsing on lists of real-world length (a hi-res streamer lists 100-400
// entries: every PCM rate, channel count and sample size as its own L16/L24 entry).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "upnp/protocol_info.hpp"

namespace {

std::vector<std::string> make_sink_list(int lpcm_variants) {
  std::vector<std::string> sink = {
      "http-get:*:audio/flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000",
      "http-get:*:audio/x-flac:*", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320",
      "http-get:*:audio/wav:*", "http-get:*:audio/x-wav:*", "http-get:*:audio/dsd:*", "http-get:*:audio/x-dsf:*",
      "http-get:*:application/x-dff:*", "http-get:*:audio/ogg:*"};
  const int rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
  for (int i = 0; i < lpcm_variants; ++i) {
    const int rate = rates[i % 8];
    const int channels = 1 + (i / 8) % 8;
    const int bits = (i / 64) % 2 ? 24 : 16;
    sink.push_back("http-get:*:audio/L" + std::to_string(bits) + ";rate=" + std::to_string(rate) +
                   ";channels=" + std::to_string(channels) + ":DLNA.ORG_PN=LPCM");
  }
  return sink;
}

void parse_protocol_info(benchmark::State& state) {
  const auto sink = make_sink_list(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& entry : sink) bytes += entry.size() + 1;
  for (auto _ : state) {
    auto caps = corvane::renderer_capabilities::parse_protocol_info(sink);
    benchmark::DoNotOptimize(caps);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sink.size()));
}
BENCHMARK(parse_protocol_info)->Arg(10)->Arg(100)->Arg(400);

void pick_protocol_info(benchmark::State& state) {
  const auto sink = make_sink_list(static_cast<int>(state.range(0)));
  const auto caps = corvane::renderer_capabilities::parse_protocol_info(sink);
  for (auto _ : state) {
    auto picked = corvane::renderer_capabilities::pick_protocol_info("audio/x-flac", caps, sink);
    benchmark::DoNotOptimize(picked);
  }
}
BENCHMARK(pick_protocol_info)->Arg(100)->Arg(400);

}  // namespace
