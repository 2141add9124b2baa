#include "model/network_dsd_rung.hpp"

namespace corvane::renderer_capabilities::network_dsd_ladder {

std::string_view rung_text(NetworkDsdRung rung) {
  switch (rung) {
    case NetworkDsdRung::NativeUnadvertised:
      return "native_unadvertised";
    case NetworkDsdRung::DopWav:
      return "dop_wav";
    case NetworkDsdRung::PcmConverted:
      return "pcm_converted";
  }
  return "native_unadvertised";
}

std::optional<NetworkDsdRung> rung_from_text(std::string_view text) {
  for (NetworkDsdRung rung :
       {NetworkDsdRung::NativeUnadvertised, NetworkDsdRung::DopWav, NetworkDsdRung::PcmConverted}) {
    if (text == rung_text(rung)) return rung;
  }
  return std::nullopt;
}

}  // namespace corvane::renderer_capabilities::network_dsd_ladder
