#include "transport/bluos_player.hpp"

#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_play.hpp"

namespace corvane::transport {

Status BlockingBluosPlayer::bluos_play_url(std::string_view ip, std::string_view url, std::string_view title,
                                           std::string_view artist, std::string_view album,
                                           const std::optional<std::string>& art_url) {
  return bluesound::play_url({std::string(ip), std::string(url), std::string(title), std::string(artist),
                              std::string(album), art_url});
}

Status BlockingBluosPlayer::bluos_clear_queue(std::string_view ip) {
  return bluesound::clear_queue_blocking(std::string(ip));
}

Status BlockingBluosPlayer::bluos_stop(std::string_view ip) { return bluesound::stop_blocking(std::string(ip)); }

Status BlockingBluosPlayer::bluos_seek(std::string_view ip, std::uint32_t seconds) {
  return bluesound::seek_blocking(std::string(ip), seconds);
}

bool BlockingBluosPlayer::bluos_probe_device(std::string_view ip) {
  return bluesound::probe_device_blocking(std::string(ip));
}

}  // namespace corvane::transport
