// The device-description parser on documents of real-world size (10-60 KB: a root device
// with embedded devices, many services and icons, vendor elements between them).
#include <benchmark/benchmark.h>

#include <string>

#include "upnp/upnp_description.hpp"

namespace {

std::string make_description(int embedded_devices, int vendor_elements) {
  std::string text = R"(<?xml version="1.0" encoding="utf-8"?>)"
                     "\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
                     "<specVersion><major>1</major><minor>0</minor></specVersion>\n<device>"
                     "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>Living Room</friendlyName>"
                     "<manufacturer>Acme &amp; Sons</manufacturer><modelName>Streamer 9</modelName>"
                     "<UDN>uuid:5f0c6a2e-1b7d-4c55-9a41-2d1c0e9b7a10</UDN>\n";
  for (int i = 0; i < vendor_elements; ++i) {
    text += "  <vendor:X_Setting xmlns:vendor=\"urn:acme\"><name>setting" + std::to_string(i) +
            "</name><value>a fairly long vendor value that real devices put here " + std::to_string(i) +
            "</value></vendor:X_Setting>\n";
  }
  text += "<iconList>";
  for (const int width : {48, 120, 256, 32}) {
    text += "<icon><mimetype>image/png</mimetype><width>" + std::to_string(width) + "</width><height>" +
            std::to_string(width) + "</height><depth>24</depth><url>/icons/" + std::to_string(width) + ".png</url></icon>";
  }
  text += "</iconList>\n<deviceList>";
  const char* types[] = {"urn:schemas-upnp-org:service:AVTransport:1", "urn:schemas-upnp-org:service:RenderingControl:1",
                         "urn:schemas-upnp-org:service:ConnectionManager:1", "urn:av-openhome-org:service:Playlist:1",
                         "urn:av-openhome-org:service:Product:2", "urn:av-openhome-org:service:Volume:1"};
  for (int device = 0; device < embedded_devices; ++device) {
    text += "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>Zone " +
            std::to_string(device) + "</friendlyName><UDN>uuid:zone-" + std::to_string(device) + "</UDN><serviceList>\n";
    for (const char* type : types) {
      const std::string prefix = "/dev" + std::to_string(device) + "/" + std::string(type).substr(std::string(type).rfind(':', std::string(type).size() - 3) + 1);
      text += "  <service><serviceType>" + std::string(type) + "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
              "<SCPDURL>" + prefix + "/scpd.xml</SCPDURL><controlURL>" + prefix + "/control</controlURL>"
              "<eventSubURL>" + prefix + "/event</eventSubURL></service>\n";
    }
    text += "</serviceList></device>\n";
  }
  text += "</deviceList></device></root>\n";
  return text;
}

void parse_description(benchmark::State& state) {
  const auto text = make_description(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto parsed = corvane::upnp_description::parse_upnp_description(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["doc_kb"] = static_cast<double>(text.size()) / 1024.0;
}
// About 14 KB, 38 KB and 58 KB.
BENCHMARK(parse_description)->Args({4, 40})->Args({10, 120})->Args({16, 180});

}  // namespace
