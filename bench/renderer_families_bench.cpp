// Parser throughput of the renderer families' outside input, at two sizes each so the cost per
// item can be compared: SOOD answers, RAAT reply frames (body and value search), mDNS answers
// and BluOS /Status documents. Items per second are reported by Google Benchmark.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/mdns_packet.hpp"
#include "renderers/bluos/bluos_text.hpp"
#include "renderers/raat/raat_frame.hpp"
#include "renderers/raat/sood_datagram.hpp"

namespace {

std::string sood_answer(int properties) {
  std::string out("SOOD\x02R", 6);
  for (int i = 0; i < properties; ++i) {
    const std::string name = "key" + std::to_string(i);
    const std::string value = i == 0 ? "9200" : "value of property " + std::to_string(i);
    out.push_back(static_cast<char>(i == 0 ? 8 : name.size()));
    out += i == 0 ? "tcp_port" : name;
    out.push_back(static_cast<char>(value.size() >> 8));
    out.push_back(static_cast<char>(value.size() & 0xff));
    out += value;
  }
  return out;
}

void sood_datagrams(benchmark::State& state) {
  const auto datagram = sood_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::raat::parse_sood_fields(corvane::raat::as_bytes(datagram)));
    benchmark::DoNotOptimize(corvane::raat::parse_sood_response(corvane::raat::as_bytes(datagram)));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
}
BENCHMARK(sood_datagrams)->Arg(8)->Arg(64);

void raat_frames(benchmark::State& state) {
  nlohmann::json reply = {{"status", "Success"}};
  for (int i = 0; i < state.range(0); ++i) reply["k" + std::to_string(i)] = {{"nested", i}};
  reply["zz"] = {{"value", 42}};
  const auto body = std::string(1, '\0') + reply.dump();
  std::vector<std::uint8_t> frame = {0, 0, 0, 0, 0x80, 0, 0, 2, 0, 0, 0, 1};
  frame.insert(frame.end(), body.begin(), body.end());
  for (auto _ : state) {
    const auto text = corvane::raat::frame_body(frame);
    benchmark::DoNotOptimize(corvane::raat::find_value_field(nlohmann::json::parse(text)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(raat_frames)->Arg(4)->Arg(64);

std::vector<std::uint8_t> mdns_answer(int receivers) {
  std::vector<std::uint8_t> out = {0, 0, 0x84, 0, 0, 0, 0, static_cast<std::uint8_t>(receivers * 2), 0, 0, 0, 0};
  const auto name = [&out](const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
      const auto dot = text.find('.', start);
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  };
  for (int i = 0; i < receivers; ++i) {
    name("_raop._tcp.local.");
    out.insert(out.end(), {0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 2, 0xc0, 12});
    name("host" + std::to_string(i) + ".local.");
    out.insert(out.end(), {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, static_cast<std::uint8_t>(i)});
  }
  return out;
}

void mdns_packets(benchmark::State& state) {
  const auto packet = mdns_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::mdns_browser::parse_mdns_packet(packet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(mdns_packets)->Arg(1)->Arg(16);

void bluos_status(benchmark::State& state) {
  std::string document = "<status etag=\"1\">";
  for (int i = 0; i < state.range(0); ++i) document += "<extra" + std::to_string(i) + ">x</extra" + std::to_string(i) + ">";
  document += "<state>play</state><secs>12</secs><totlen>300</totlen><volume>40</volume></status>";
  for (auto _ : state) benchmark::DoNotOptimize(corvane::bluesound::parse_status(document));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bluos_status)->Arg(4)->Arg(64);

}  // namespace
