#include "upnp/openhome_playlist_client.hpp"

#include <fmt/format.h>

#include "upnp/soap/action.hpp"

namespace corvane::upnp {

Result<std::string> OpenHomePlaylistClient::delete_all() const { return run_action_("DeleteAll", ""); }

Result<std::string> OpenHomePlaylistClient::insert(std::uint32_t after_id, std::string_view uri,
                                                   std::string_view metadata) const {
  return run_action_("Insert", fmt::format("<AfterId>{}</AfterId><Uri>{}</Uri><Metadata>{}</Metadata>", after_id,
                                           soap::escape_xml(uri), soap::escape_xml(metadata)));
}

Result<std::string> OpenHomePlaylistClient::seek_id(std::uint32_t track_id) const {
  return run_action_("SeekId", fmt::format("<Value>{}</Value>", track_id));
}

Result<std::string> OpenHomePlaylistClient::seek_second_absolute(std::uint32_t seconds) const {
  return run_action_("SeekSecondAbsolute", fmt::format("<Value>{}</Value>", seconds));
}

Result<std::string> OpenHomePlaylistClient::play() const { return run_action_("Play", ""); }

Result<std::string> OpenHomePlaylistClient::pause() const { return run_action_("Pause", ""); }

Result<std::string> OpenHomePlaylistClient::stop() const { return run_action_("Stop", ""); }

}  // namespace corvane::upnp
