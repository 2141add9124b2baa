#include "proxy/proxy_session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/dsd_demuxer.hpp"
#include "playback/play_result.hpp"

namespace corvane::proxy_session {
namespace {

TEST(ContentType, follows_the_extension_table_ignoring_case) {
  const struct {
    const char* path;
    const char* content_type;
  } cases[] = {
      {"/m/a.wav", "audio/wav"},       {"/m/Track.FLAC", "audio/flac"},
      {"/m/track.mqa", "audio/flac"},  {"/m/a.mp3", "audio/mpeg"},
      {"/m/a.aif", "audio/aiff"},      {"/m/a.AIFC", "audio/aiff"},
      {"/m/a.aiff", "audio/aiff"},     {"/m/a.m4a", "audio/mp4"},
      {"/m/a.aac", "audio/mp4"},       {"/m/track.alac", "audio/mp4"},
      {"/m/a.ogg", "audio/ogg"},       {"/m/track.opus", "audio/ogg; codecs=opus"},
      {"/m/a.wma", "audio/x-ms-wma"},  {"/m/a.dsf", "audio/x-dsf"},
      {"/m/a.DFF", "audio/x-dff"},     {"/m/a.ape", "audio/x-ape"},
      {"/m/a.wv", "audio/x-wavpack"},  {"/m/track.xyz", "audio/wav"},
      {"/m/noextension", "audio/wav"}, {"/m/.flac", "audio/wav"},
      {"/m.flac/file", "audio/wav"},   {"/m/a.b.flac", "audio/flac"},
      {"/m/a.", "audio/wav"},          {"/m/a.fl\xff", "audio/wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for_audio_path(c.path), c.content_type) << c.path;
  }
  EXPECT_EQ(content_type_for_audio_extension("OPUS"), "audio/ogg; codecs=opus");
  EXPECT_EQ(content_type_for_audio_extension(""), "audio/wav");
}

TEST(ProxySession, local_file_sets_source_type_and_dsd_flag) {
  const ProxySession flac = ProxySession::local_file("/Music/a.FLAC", StreamConsumer::Browser);
  EXPECT_EQ(flac.source, "file:///Music/a.FLAC");
  EXPECT_EQ(flac.content_type, "audio/flac");
  EXPECT_FALSE(flac.is_dsd);
  EXPECT_EQ(flac.consumer, StreamConsumer::Browser);
  EXPECT_FALSE(flac.target_ip || flac.cached_upstream_url || flac.network_delivery);

  const ProxySession dsf = ProxySession::local_file("/Music/b.DSF", StreamConsumer::Network);
  EXPECT_TRUE(dsf.is_dsd);
  EXPECT_EQ(dsf.content_type, "audio/x-dsf");

  EXPECT_EQ(ProxySession::local_file("/Music/c", StreamConsumer::Browser).content_type,
            "audio/wav");
  // DSDIFF has no entry in the content-type table but is still DSD.
  const ProxySession dsdiff = ProxySession::local_file("/Music/d.dsdiff", StreamConsumer::Browser);
  EXPECT_TRUE(dsdiff.is_dsd);
  EXPECT_EQ(dsdiff.content_type, "audio/wav");
}

TEST(ProxySession, network_constructors_fill_target_and_consumer) {
  const ProxySession local = ProxySession::network_local_file("/M/x.dff", "10.0.0.9", RendererTranscode::DsdToDopWav);
  EXPECT_EQ(local.source, "file:///M/x.dff");
  EXPECT_EQ(local.target_ip, "10.0.0.9");
  EXPECT_EQ(local.consumer, StreamConsumer::Network);
  EXPECT_EQ(local.network_delivery, RendererTranscode::DsdToDopWav);
  EXPECT_EQ(debug_text(RendererTranscode::DsdToDopWav), "DsdToDopWav");
  EXPECT_TRUE(local.is_dsd);
  EXPECT_EQ(local.content_type, "audio/x-dff");

  const ProxySession remote = ProxySession::https_network("https://cdn/x.dsf?sig=1", "10.0.0.9");
  EXPECT_EQ(remote.source, "https://cdn/x.dsf?sig=1");
  EXPECT_EQ(remote.consumer, StreamConsumer::Network);
  EXPECT_FALSE(remote.is_dsd);
  EXPECT_FALSE(remote.content_type || remote.cached_upstream_url || remote.network_delivery);
  EXPECT_EQ(debug_text(remote.consumer), "Network");
  EXPECT_EQ(debug_text(StreamConsumer::Browser), "Browser");
}

TEST(ProxySession, file_path_only_for_file_sources) {
  EXPECT_EQ(ProxySession::local_file("/a b/c.wav", StreamConsumer::Browser).file_path(),
            "/a b/c.wav");
  EXPECT_EQ(ProxySession::https_network("https://x/y", "1.2.3.4").file_path(), std::nullopt);
  ProxySession bare;
  bare.source = "file://";
  EXPECT_EQ(bare.file_path(), "");
}

TEST(DsdPath, recognises_dsd_suffixes_in_any_case) {
  EXPECT_TRUE(dsd_demuxer::is_dsd_path_str("/x/a.DSF"));
  EXPECT_TRUE(dsd_demuxer::is_dsd_path_str("/x/a.dff"));
  EXPECT_TRUE(dsd_demuxer::is_dsd_path_str("/x/a.DsDiff"));
  EXPECT_FALSE(dsd_demuxer::is_dsd_path_str("/x/a.dsf.zip"));
  EXPECT_FALSE(dsd_demuxer::is_dsd_path_str("dsf"));
  EXPECT_FALSE(dsd_demuxer::is_dsd_path_str(""));
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(PlayResult, optional_keys_are_left_out_and_order_is_fixed) {
  play_result::PlayLocalFileResult failed;
  failed.error = "no route";
  EXPECT_EQ(keys_of(play_result::to_json(failed)),
            (std::vector<std::string>{"success", "proxyUrl", "transport", "error"}));

  play_result::PlayLocalFileResult full;
  full.success = true;
  full.proxy_url = "http://10.0.0.2:8888/stream/x";
  full.transport = "upnp";
  full.set_av_transport_uri = play_result::SetAvTransportUriOutcome{"ok", "skipped"};
  full.stream_host = "10.0.0.2";
  full.error = "e";
  full.network_format_label = "FLAC";
  EXPECT_EQ(keys_of(play_result::to_json(full)),
            (std::vector<std::string>{"success", "proxyUrl", "transport", "setAvTransportUri",
                                      "streamHost", "error", "networkFormatLabel"}));
  EXPECT_EQ(*play_result::to_json_text(full),
            R"({"success":true,"proxyUrl":"http://10.0.0.2:8888/stream/x","transport":"upnp",)"
            R"("setAvTransportUri":{"status":"ok","detail":"skipped"},"streamHost":"10.0.0.2",)"
            R"("error":"e","networkFormatLabel":"FLAC"})");

  EXPECT_EQ(play_result::to_json(play_result::SetAvTransportUriOutcome{"ok", std::nullopt}).dump(),
            R"({"status":"ok"})");
}

TEST(PlayResult, invalid_utf8_is_an_error_not_a_crash) {
  play_result::PlayLocalFileResult result;
  result.error = std::string("bad \xff");
  EXPECT_FALSE(play_result::to_json_text(result).ok());
}

}  // namespace
}  // namespace corvane::proxy_session
