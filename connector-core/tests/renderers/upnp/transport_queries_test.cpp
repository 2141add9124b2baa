// Reading the transport, position and volume answers of UPnP renderers, and the record that
// stops GetVolume polling of devices that answer it with HTTP 500.
#include <gtest/gtest.h>

#include <string>

#include "renderers/upnp/transport_queries.hpp"

namespace corvane::soap {
namespace {

std::string answer(std::string_view inner) {
  return "<s:Envelope><s:Body><u:XResponse>" + std::string(inner) + "</u:XResponse></s:Body></s:Envelope>";
}

TEST(TransportQueries, transport_state_is_passed_on_untrimmed_and_missing_tags_fail) {
  EXPECT_EQ(transport_state_from_response(answer("<CurrentTransportState>PLAYING</CurrentTransportState>")).value(),
            "PLAYING");
  // Spaces stay, so no caller takes this for PLAYING.
  EXPECT_EQ(transport_state_from_response(answer("<CurrentTransportState> PLAYING </CurrentTransportState>")).value(),
            " PLAYING ");
  for (const std::string_view body : {"", "not xml at all", "<CurrentTransportState>PLAYING",
                                      "<CurrentTransportState/>", "<u:GetMuteResponse><CurrentMute>0</CurrentMute>"}) {
    const auto state = transport_state_from_response(body);
    ASSERT_FALSE(state) << body;
    EXPECT_EQ(state.error().message, "Could not parse CurrentTransportState from response");
  }
}

TEST(TransportQueries, position_fields_take_defaults_and_never_fail) {
  const auto full = position_info_from_response(answer(
      "<Track>3</Track><TrackDuration>0:03:25</TrackDuration><TrackURI> http://h/a.flac </TrackURI>"
      "<RelTime>0:01:02.5</RelTime><TrackMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;Tom &amp;amp; "
      "Jerry&lt;/dc:title&gt;&lt;upnp:artist&gt; Duo &lt;/upnp:artist&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"
      "</TrackMetaData>"));
  EXPECT_EQ(full.track, 3u);
  EXPECT_EQ(full.duration_ms, 205000u);
  EXPECT_EQ(full.rel_time_ms, 62500u);
  EXPECT_EQ(full.track_uri, "http://h/a.flac");
  // The outer escaping belongs to the SOAP answer, the inner one to the metadata itself:
  // both are undone, each once.
  EXPECT_EQ(full.title, "Tom & Jerry");
  EXPECT_EQ(full.artist, "Duo");

  struct Case {
    std::string_view inner;
    std::uint32_t track;
  };
  for (const auto& c : {Case{"", 1}, Case{"<Track>-1</Track>", 1}, Case{"<Track>+7</Track>", 7},
                        Case{"<Track> 12 </Track>", 12}, Case{"<Track>4294967296</Track>", 1},
                        Case{"<Track>x</Track>", 1}}) {
    const auto info = position_info_from_response(answer(c.inner));
    EXPECT_EQ(info.track, c.track) << c.inner;
    EXPECT_EQ(info.rel_time_ms, 0u);
    EXPECT_TRUE(info.track_uri.empty());
    EXPECT_FALSE(info.title);
  }
}

TEST(TransportQueries, title_and_artist_from_metadata) {
  struct Case {
    std::string_view metadata;
    std::optional<std::string> title;
    std::optional<std::string> artist;
  };
  const Case cases[] = {
      {"   ", std::nullopt, std::nullopt},
      {"&lt;dc:title&gt;Plain&lt;/dc:title&gt;", "Plain", std::nullopt},
      {"<dc:title>A &amp; B</dc:title>", "A & B", std::nullopt},
      // Each level of escaping is undone once: a title that really reads "1 &lt; 2" keeps it.
      {"<dc:title>1 &amp;lt; 2</dc:title>", "1 &lt; 2", std::nullopt},
      {"&lt;dc:title&gt;1 &amp;lt; 2 &amp;amp; &amp;#233;&lt;/dc:title&gt;", "1 < 2 & \u00e9", std::nullopt},
      {"<dc:title>&#x1F3B5; &bogus; & more</dc:title>", "\U0001F3B5 &bogus; & more", std::nullopt},
      {"<title>Fallback</title><dc:creator>Writer</dc:creator>", "Fallback", "Writer"},
      {"<dc:title>  </dc:title><upnp:artist></upnp:artist>", std::nullopt, std::nullopt},
      {"<dc:title>T</dc:title><upnp:artist>Artist</upnp:artist><dc:creator>Writer</dc:creator>", "T", "Artist"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_didl_title_artist(c.metadata);
    EXPECT_EQ(parsed.title, c.title) << c.metadata;
    EXPECT_EQ(parsed.artist, c.artist) << c.metadata;
  }
}

TEST(TransportQueries, volume_is_capped_at_100_and_bad_numbers_fail) {
  struct Case {
    std::string_view inner;
    std::optional<int> volume;
  };
  for (const auto& c : {Case{"<CurrentVolume>42</CurrentVolume>", 42}, Case{"<CurrentVolume> +7 </CurrentVolume>", 7},
                        Case{"<CurrentVolume>150</CurrentVolume>", 100}, Case{"<CurrentVolume>65535</CurrentVolume>", 100},
                        Case{"<CurrentVolume>65536</CurrentVolume>", std::nullopt},
                        Case{"<CurrentVolume>abc</CurrentVolume>", std::nullopt},
                        Case{"<CurrentVolume></CurrentVolume>", std::nullopt},
                        Case{"<CurrentVolume>-3</CurrentVolume>", std::nullopt}, Case{"", std::nullopt}}) {
    const auto volume = volume_from_response(answer(c.inner));
    if (c.volume) {
      ASSERT_TRUE(volume) << c.inner;
      EXPECT_EQ(*volume, *c.volume) << c.inner;
    } else {
      ASSERT_FALSE(volume) << c.inner;
      EXPECT_EQ(volume.error().message, "Could not parse CurrentVolume from response");
    }
  }
}

TEST(TransportQueries, device_key_is_the_url_host) {
  EXPECT_EQ(device_ip_from_url("http://192.168.1.20:49152/RenderingControl/control"), "192.168.1.20");
  EXPECT_EQ(device_ip_from_url("http://[fe80::1]:8080/rc"), "fe80::1");
  EXPECT_EQ(device_ip_from_url("not a url"), "");
  EXPECT_EQ(device_ip_from_url("/relative/only"), "");
}

TEST(TransportQueries, third_http_500_without_success_switches_polling_off_for_good) {
  GetVolumeRecords records;
  const std::string host = "10.200.0.1";
  record_get_volume_http_500(records, host);
  record_get_volume_http_500(records, host);
  // A success starts the count again.
  record_get_volume_success(records, host);
  record_get_volume_http_500(records, host);
  record_get_volume_http_500(records, host);
  EXPECT_FALSE(is_get_volume_polling_disabled(records, host));
  record_get_volume_http_500(records, host);
  EXPECT_TRUE(is_get_volume_polling_disabled(records, host));
  record_get_volume_success(records, host);
  EXPECT_TRUE(is_get_volume_polling_disabled(records, host));
  EXPECT_FALSE(is_get_volume_polling_disabled(records, "10.200.0.2"));

  // Switched off, the query never reaches the network (port 9 would refuse).
  const auto volume = get_upnp_volume(records, "http://10.200.0.1:9/RenderingControl/control");
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error().message, "GetVolume polling disabled for 10.200.0.1");

  for (int i = 0; i < 5; ++i) record_get_volume_http_500(records, "");
  EXPECT_FALSE(is_get_volume_polling_disabled(records, ""));

  GetVolumeRecords fresh;
  EXPECT_FALSE(is_get_volume_polling_disabled(fresh, host)) << "another record knows nothing of the first";
}

}  // namespace
}  // namespace corvane::soap
