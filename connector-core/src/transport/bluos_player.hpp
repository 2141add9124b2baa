#pragma once
// The play road's BluOS players: the players' own blocking client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "playback/playback_areas.hpp"

namespace corvane::transport {

class BlockingBluosPlayer final : public playback::BluosPlayer {
 public:
  Status bluos_play_url(std::string_view ip, std::string_view url, std::string_view title, std::string_view artist,
                        std::string_view album, const std::optional<std::string>& art_url) override;
  Status bluos_clear_queue(std::string_view ip) override;
  Status bluos_stop(std::string_view ip) override;
  Status bluos_seek(std::string_view ip, std::uint32_t seconds) override;
  bool bluos_probe_device(std::string_view ip) override;
};

}  // namespace corvane::transport
