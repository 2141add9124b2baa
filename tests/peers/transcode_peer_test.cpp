// Converted streams as a renderer receives them: a fake renderer process, told over SOAP to
// play the proxy URL of a session registered with each conversion, reports the SHA-256 of the
// body it fetched, and the test checks it against a reference built on its own. Network
// sessions convert what an HTTPS origin process on a second machine of the LAN serves. A
// converted stream starts once the renderer's position moves, not once it fetched it.
// Everything runs in network namespaces of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "audio/network_dsd_transcode.hpp"
#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "fake_cdn_process.hpp"
#include "fake_renderer_process.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "fixtures/dsd_reference.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "playback/play_confirm_wait.hpp"
#include "proxy/streams.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "upnp/soap/action.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using audio::RendererTranscode;

constexpr const char* kProxyIp = "10.77.5.1";
constexpr const char* kRendererIp = "10.77.5.2";
constexpr const char* kOriginIp = "10.77.5.9";

std::string sha256_hex(std::string_view bytes) { return hash::to_hex(hash::sha256(bytes)); }

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool run_quietly(const std::vector<std::string>& arguments) { return fixtures::run_quietly(arguments); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes_to(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Interleaved samples of a FLAC body, by the flac command (raw, little-endian, signed).
std::vector<std::int32_t> decode_flac(const std::string& flac, const fs::path& dir, unsigned bytes_per_sample) {
  write_bytes_to(dir / "check.flac", flac);
  const fs::path raw = dir / "check.raw";
  if (!run_quietly({"flac", "-d", "-f", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "-o",
                    raw.string(), (dir / "check.flac").string()})) {
    return {};
  }
  const std::string bytes = read_file(raw);
  std::vector<std::int32_t> samples;
  for (std::size_t at = 0; at + bytes_per_sample <= bytes.size(); at += bytes_per_sample) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes_per_sample; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    }
    const int shift = 32 - static_cast<int>(bytes_per_sample * 8);
    samples.push_back(static_cast<std::int32_t>(value << shift) >> shift);
  }
  return samples;
}

class TranscodePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-transcode-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    fs::create_directories(root_ / "media");
    state_ = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  }
  void TearDown() override { fs::remove_all(root_); }

  void start_proxy() {
    auto sessions = (*state_->lock())->proxy_sessions;
    proxy::ListenerOptions options;
    options.first_port = 0;
    options.last_port = 0;
    port_ = proxy::start_proxy(proxy::runtime_of(*state_), sessions, std::vector<std::uint8_t>(32, 9),
                               std::make_shared<proxy::TunnelUrlHolder>(), {}, false, options);
    ASSERT_NE(port_, 0);
    (*state_->lock())->proxy_port = port_;
  }

  bool run_in_namespace(const std::string& purpose, const std::vector<std::string>& addresses,
                        const std::function<void()>& body) {
    testing::NetnsSandbox sandbox(purpose, addresses);
    if (!sandbox.available()) return false;
    sandbox.run([&] {
      start_proxy();
      body();
    });
    return true;
  }

  // As run_in_namespace, beside a second machine of the LAN: the proxy relays from no address
  // of this computer, so the test's origin runs on that machine (`origin_side`).
  bool run_beside_origin_host(const std::string& purpose, const std::vector<std::string>& addresses,
                              const std::vector<std::string>& origin_addresses,
                              const std::function<void(const testing::NetnsSandbox& origin_side)>& body) {
    testing::NetnsPair lan(purpose, addresses, origin_addresses);
    if (!lan.available()) return false;
    lan.local().run([&] {
      start_proxy();
      body(lan.peer());
    });
    return true;
  }

  std::string register_file(const fs::path& path, RendererTranscode transcode, const std::string& renderer_ip) {
    auto url = proxy::register_local_file(
        *proxy::runtime_of(*state_).lan_address, *proxy::runtime_of(*state_).bound_port,
        *proxy::runtime_of(*state_).session_watches, *(*state_->lock())->proxy_sessions, path.string(), renderer_ip,
        port_, proxy_session::StreamConsumer::Network, transcode, false);
    EXPECT_TRUE(url.ok()) << url.error().message;
    return url.value_or("");
  }

  // SetAVTransportURI and Play, as a control point does.
  static void play(const FakeRendererProcess& renderer, const std::string& url) {
    const std::string control = renderer.base_url() + "/AVTransport/control";
    const auto set = soap::soap_action(control, soap::kAvTransportService, "SetAVTransportURI",
                                       soap::build_argument_xml({{"InstanceID", "0"}, {"CurrentURI", url},
                                                                 {"CurrentURIMetaData", ""}}));
    ASSERT_TRUE(set.ok()) << set.error().message;
    const auto played = soap::soap_action(control, soap::kAvTransportService, "Play",
                                          soap::build_argument_xml({{"InstanceID", "0"}, {"Speed", "1"}}));
    ASSERT_TRUE(played.ok()) << played.error().message;
  }

  // The renderer's record of the fetch of `url` once it ended, or null.
  static nlohmann::json fetched(const FakeRendererProcess& renderer, const std::string& url) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& event : renderer.events("fetch_end")) {
        if (event.value("url", "") == url) return event;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  // The body as the test fetches it itself, which must be what the renderer got.
  static std::string body_of(const std::string& url, const nlohmann::json& renderer_fetch) {
    HttpRequest request;
    request.url = url;
    request.max_response_bytes = 0;
    auto answer = HttpClient().send(std::move(request));
    EXPECT_TRUE(answer.ok());
    if (!answer) return {};
    EXPECT_EQ(sha256_hex(answer->body), renderer_fetch.value("sha256", "")) << url;
    return answer->body;
  }

  fs::path root_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  std::uint16_t port_ = 0;
};

std::vector<std::int16_t> wav_samples(const std::string& wav) {
  std::vector<std::int16_t> samples(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

TEST_F(TranscodePeerTest, every_conversion_reaches_the_renderer_bit_exact) {
  if (!fixtures::run_quietly({"flac", "--version"}) || !fixtures::have_ffmpeg()) GTEST_SKIP() << "needs flac and ffmpeg";
  const fs::path media = root_ / "media";
  const auto dsd_channels = fixtures::random_dsd_channels(2, 60000, 71);
  const auto dsf = fixtures::dsf_file({.channels = dsd_channels, .fill_with_audio_like_bytes = true});
  fixtures::write_bytes(media / "a.dsf", dsf);
  const auto dff_channels = fixtures::random_dsd_channels(6, 20001, 72);
  fixtures::write_bytes(media / "b.dff", fixtures::dsdiff_file({.channels = dff_channels, .trailing_bytes = 3}));
  const auto aiff_sound = fixtures::random_bytes(3 * 2 * 20000, 73);
  fixtures::write_bytes(media / "c.aiff", fixtures::aiff_file({.bits = 24, .sound = aiff_sound}));
  const auto pcm16 = fixtures::random_bytes(2 * 2 * 30000, 74);
  fixtures::write_bytes(media / "d.raw", pcm16);
  ASSERT_TRUE(run_quietly({"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
                           "--bps=16", "--sample-rate=44100", "-o", (media / "d.flac").string(),
                           (media / "d.raw").string()}));
  ASSERT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=1000:sample_rate=48000:duration=1", "-ac", "2", "-c:a", "aac",
                           (media / "e.m4a").string()}));
  ASSERT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (media / "e.m4a").string(), "-f",
                           "f32le", (media / "e.f32").string()}));

  const bool ran = run_in_namespace("transcode", {std::string(kProxyIp) + "/24", std::string(kRendererIp) + "/24"}, [&] {
    FakeRendererProcess renderer({"--bind", kRendererIp, "--no-ssdp"});

    // DoP: byte for byte the bit-by-bit reference, markers alternating across every frame.
    for (const auto& [name, channels] : {std::pair{"a.dsf", dsd_channels}, std::pair{"b.dff", dff_channels}}) {
      SCOPED_TRACE(name);
      const std::string url = register_file(media / name, RendererTranscode::DsdToDopWav, kRendererIp);
      play(renderer, url);
      const auto fetch = fetched(renderer, url);
      ASSERT_FALSE(fetch.is_null());
      const auto reference = fixtures::reference_dop_wav(channels, 2822400);
      EXPECT_EQ(fetch["bytes"].get<std::uint64_t>(), reference.size());
      EXPECT_EQ(fetch["sha256"], sha256_hex(reference));
    }

    // DSD to PCM: the decoded 24-bit FLAC, sample for sample, against the one-pass decimation to
    // the network rate (its first stage is checked against the plain filter in the unit tests).
    {
      const std::string url = register_file(media / "a.dsf", RendererTranscode::DsdToPcmFlac, kRendererIp);
      play(renderer, url);
      const auto fetch = fetched(renderer, url);
      ASSERT_FALSE(fetch.is_null());
      const auto samples = decode_flac(body_of(url, fetch), root_, 3);
      auto reader = dsd_demuxer::FileDsdReader::open(media / "a.dsf");
      ASSERT_TRUE(reader);
      auto info = dsd_demuxer::parse_dsd_stream(**reader);
      ASSERT_TRUE(info);
      std::vector<std::int32_t> reference;
      ASSERT_TRUE(network_dsd_transcode::decode_dsd_to_pcm(
          **reader, *info,
          [&](std::span<const float> pcm) {
            for (const float sample : pcm) reference.push_back(network_dsd_transcode::quantize_to_i24(sample));
            return Status();
          },
          dsd_demuxer::kNetworkPcmRate));
      ASSERT_EQ(samples.size(), reference.size());
      EXPECT_TRUE(samples == reference);
    }

    // AIFF to FLAC: the decoded samples are the file's.
    {
      const std::string url = register_file(media / "c.aiff", RendererTranscode::AiffToFlac, kRendererIp);
      play(renderer, url);
      const auto fetch = fetched(renderer, url);
      ASSERT_FALSE(fetch.is_null());
      const auto samples = decode_flac(body_of(url, fetch), root_, 3);
      ASSERT_EQ(samples.size(), aiff_sound.size() / 3);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int32_t expected =
            static_cast<std::int32_t>((static_cast<std::uint32_t>(aiff_sound[3 * i]) << 24) |
                                      (static_cast<std::uint32_t>(aiff_sound[3 * i + 1]) << 16) |
                                      (static_cast<std::uint32_t>(aiff_sound[3 * i + 2]) << 8)) >>
            8;
        ASSERT_EQ(samples[i], expected) << i;
      }
    }

    // FLAC and AAC to WAV: 16-bit samples pass unchanged; AAC's floats are scaled by 32767.
    {
      const std::string url = register_file(media / "d.flac", RendererTranscode::FlacToWavLpcm, kRendererIp);
      play(renderer, url);
      const auto fetch = fetched(renderer, url);
      ASSERT_FALSE(fetch.is_null());
      const std::string wav = body_of(url, fetch);
      EXPECT_TRUE(wav.substr(44) == std::string(pcm16.begin(), pcm16.end()));
    }
    {
      const std::string url = register_file(media / "e.m4a", RendererTranscode::AacToWavLpcm, kRendererIp);
      play(renderer, url);
      const auto fetch = fetched(renderer, url);
      ASSERT_FALSE(fetch.is_null());
      const auto samples = wav_samples(body_of(url, fetch));
      const std::string floats = read_file(media / "e.f32");
      ASSERT_EQ(samples.size(), floats.size() / 4);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        float value = 0;
        std::memcpy(&value, floats.data() + 4 * i, 4);
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f))) << i;
      }
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(TranscodePeerTest, network_sessions_convert_what_the_origin_serves) {
  if (!fixtures::run_quietly({"flac", "--version"}) || !fixtures::have_ffmpeg()) GTEST_SKIP() << "needs flac and ffmpeg";
  const fs::path origin = root_ / "origin";
  fs::create_directories(origin);
  const auto pcm16 = fixtures::random_bytes(2 * 2 * 20000, 81);
  fixtures::write_bytes(origin / "song.raw", pcm16);
  ASSERT_TRUE(run_quietly({"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
                           "--bps=16", "--sample-rate=44100", "-o", (origin / "song.flac").string(),
                           (origin / "song.raw").string()}));
  ASSERT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=500:sample_rate=44100:duration=1", "-ac", "2", "-c:a", "aac",
                           (origin / "song.m4a").string()}));
  ASSERT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (origin / "song.m4a").string(), "-f",
                           "f32le", (root_ / "song.f32").string()}));
  auto broken = fixtures::random_bytes(20000, 82);
  std::copy_n("fLaC", 4, broken.begin());
  fixtures::write_bytes(origin / "broken.flac", broken);

  const std::vector<std::string> addresses = {std::string(kProxyIp) + "/24", std::string(kRendererIp) + "/24"};
  const std::vector<std::string> origin_addresses = {std::string(kOriginIp) + "/24"};
  const bool ran = run_beside_origin_host("transcodenet", addresses, origin_addresses, [&](const auto& origin_side) {
    const auto started = testing::make_inside<FakeCdnProcess>(
        origin_side, std::vector<std::string>{"--bind", kOriginIp, "--root", origin.string()});
    FakeCdnProcess& cdn = *started;
    ASSERT_TRUE(cdn.ready());
    // The proxy trusts the origin's own authority, as it would a real CDN's.
    const char* previous = std::getenv("SSL_CERT_FILE");
    const std::string saved = previous ? previous : "";
    ::setenv("SSL_CERT_FILE", cdn.ca_file().c_str(), 1);
    FakeRendererProcess renderer({"--bind", kRendererIp, "--no-ssdp"});
    const auto register_upstream = [&](const std::string& name, RendererTranscode transcode) {
      auto url = proxy::register_stream(proxy::runtime_of(*state_), state_->playback().fetch_report_listener(), (*state_->lock())->proxy_sessions, cdn.base_url() + "/files/" + name, kRendererIp,
                                        port_, std::nullopt, transcode);
      EXPECT_TRUE(url.ok()) << url.error().message;
      return url.value_or("");
    };

    const std::string flac_url = register_upstream("song.flac", RendererTranscode::FlacToWavLpcm);
    play(renderer, flac_url);
    const auto flac_fetch = fetched(renderer, flac_url);
    ASSERT_FALSE(flac_fetch.is_null());
    EXPECT_TRUE(body_of(flac_url, flac_fetch).substr(44) == std::string(pcm16.begin(), pcm16.end()));

    const std::string aac_url = register_upstream("song.m4a", RendererTranscode::AacToWavLpcm);
    play(renderer, aac_url);
    const auto aac_fetch = fetched(renderer, aac_url);
    ASSERT_FALSE(aac_fetch.is_null());
    const auto samples = wav_samples(body_of(aac_url, aac_fetch));
    const std::string floats = read_file(root_ / "song.f32");
    ASSERT_EQ(samples.size(), floats.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      float value = 0;
      std::memcpy(&value, floats.data() + 4 * i, 4);
      ASSERT_EQ(samples[i], static_cast<std::int16_t>(std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f))) << i;
    }

    const std::string broken_url = register_upstream("broken.flac", RendererTranscode::FlacToWavLpcm);
    play(renderer, broken_url);
    const auto broken_fetch = fetched(renderer, broken_url);
    ASSERT_FALSE(broken_fetch.is_null());
    EXPECT_EQ(broken_fetch["status"], 500);
    EXPECT_TRUE(proxy::network_session_transcode_failed_for_stream_url(*proxy::runtime_of(*state_).session_watches, broken_url));
    EXPECT_FALSE(proxy::network_session_transcode_failed_for_stream_url(*proxy::runtime_of(*state_).session_watches, flac_url));

    if (previous) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// A renderer fetches a converted stream and may still decode none of it (gmediarender does when
// GStreamer fails to preroll it): its answer of PLAYING and its fetch are no start until its
// position moves. A fake whose position stays at 0:00 fails the start as stuck; one that plays
// starts.
TEST_F(TranscodePeerTest, a_converted_stream_starts_once_the_renderer_plays_it_not_once_it_fetched_it) {
  const fs::path dsf = root_ / "media" / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 8, .dsd_rate = 2822400, .channels = 2, .frequency = 1000}));
  const bool ran = run_in_namespace("transcode-start", {std::string(kProxyIp) + "/24", std::string(kRendererIp) + "/24"}, [&] {
    const struct {
      const char* name;
      bool decodes;
      bool starts;
    } cases[] = {{"renderer that plays it", true, true}, {"renderer that fetches it and stays at 0:00", false, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeRendererProcess renderer({"--bind", kRendererIp, "--no-ssdp"});
      if (!c.decodes) {
        ASSERT_TRUE(renderer.configure("freeze-position=true"));
      }
      const std::string url = register_file(dsf, RendererTranscode::DsdToPcmFlac, kRendererIp);
      play(renderer, url);
      const std::string control = renderer.base_url() + "/AVTransport/control";
      const Status started =
          play_confirm_wait::play_sequence_on(play_wire::PlayWire::real(), nullptr, proxy::runtime_of(*state_))
              .confirm_upnp_play_started(control, url, "", soap::RendererIdentity{"Fake", {}});
      EXPECT_FALSE(fetched(renderer, url).is_null());
      if (c.starts) {
        EXPECT_TRUE(started) << started.error().message;
      } else {
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().message.find("renderer rejected stream (state=PLAYING_POSITION_STILL)"),
                  std::string::npos)
            << started.error().message;
      }
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

}  // namespace
}  // namespace corvane
