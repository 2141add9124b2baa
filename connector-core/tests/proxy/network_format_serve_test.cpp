// The converting routes of the stream route, through a real listener: network renderers get
// AIFF as FLAC, AAC and FLAC as WAV, DSD as DoP WAV or PCM FLAC; the browser gets AIFF as WAV.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/dop_encoder.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transcode_cache.hpp"
#include "support/pcm_test_support.hpp"
#include "support/proxy_test_support.hpp"

namespace corvane::proxy {
namespace {

using namespace testing;
using proxy_session::ProxySession;
using proxy_session::RendererTranscode;
using proxy_session::StreamConsumer;

struct Answer {
  std::string head;
  std::string body;
  bool closed_without_answer = false;
};

Answer split(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, {}, raw.empty()};
  return {raw.substr(0, end + 4), raw.substr(end + 4), false};
}

struct FormatBeacon {
  std::string level;
  std::string message;
  nlohmann::json data;
};

class ConvertingRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_proxy_secret(std::vector<std::uint8_t>(32, 0x42));
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("routes-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    set_beacon_sink([this](std::string_view level, std::string_view, std::string_view message, const nlohmann::json& data) {
      std::lock_guard lock(beacons_mutex_);
      beacons_.push_back({std::string(level), std::string(message), data});
    });
    context_ = std::make_shared<ProxyContext>();
    context_->transcode_cache =
        std::make_shared<TranscodeCache>(TranscodeCacheLimits{64ull << 20, 1ull << 30, 16ull << 20, dir_ / "spill"});
    context_->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    ListenerOptions options;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    auto bound = ProxyListener::bind(options, context_);
    ASSERT_TRUE(bound.ok());
    listener_ = std::move(*bound);
  }

  void TearDown() override {
    listener_.reset();
    set_beacon_sink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string add(ProxySession session) {
    const std::string id = "conv-" + std::to_string(::getpid()) + "-" + std::to_string(next_id_++);
    (*context_->sessions->lock())[id] = std::move(session);
    return id;
  }
  std::string add_network(const std::filesystem::path& path, RendererTranscode transcode) {
    return add(ProxySession::network_local_file(path.string(), "127.0.0.1", transcode));
  }
  std::string add_browser(const std::filesystem::path& path) {
    return add(ProxySession::local_file(path.string(), StreamConsumer::Browser));
  }

  Answer fetch(const std::string& id, const std::string& range = {}) {
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    const std::string target = "/stream/" + id + "/" + generate_token(id, expiry) + "/" + std::to_string(expiry);
    return split(get(listener_->port(), target, range.empty() ? "" : "Range: " + range + "\r\n"));
  }

  std::vector<FormatBeacon> beacons(std::string_view message) {
    std::lock_guard lock(beacons_mutex_);
    std::vector<FormatBeacon> found;
    for (const auto& beacon : beacons_) {
      if (beacon.message == message) found.push_back(beacon);
    }
    return found;
  }

  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fixtures::write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ProxyContext> context_;
  std::unique_ptr<ProxyListener> listener_;
  std::mutex beacons_mutex_;  // guards beacons_
  std::vector<FormatBeacon> beacons_;
  inline static int next_id_ = 1;
};

bool has_header(const Answer& answer, std::string_view line) {
  return answer.head.find(std::string(line) + "\r\n") != std::string::npos;
}

TEST_F(ConvertingRoutesTest, AiffBecomesFlacOnceAndRangesComeFromTheCache) {
  if (!pcm_test::have_flac_cli()) GTEST_SKIP() << "needs the flac command";
  const auto sound = fixtures::random_bytes(2 * 2 * 8000, 41);
  const auto path = write("song.aiff", fixtures::aiff_file({.sound = sound}));
  const std::string id = add_network(path, RendererTranscode::AiffToFlac);

  const Answer first = fetch(id);
  ASSERT_TRUE(first.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\n")) << first.head;
  EXPECT_TRUE(has_header(first, "Content-Length: " + std::to_string(first.body.size())));
  EXPECT_TRUE(has_header(first, "Access-Control-Allow-Origin: *"));
  auto decoded = pcm_test::decode_flac_with_cli(first.body, dir_);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->samples.size(), sound.size() / 2);
  EXPECT_EQ(decoded->samples[0], static_cast<std::int16_t>((sound[0] << 8) | sound[1]));
  ASSERT_EQ(beacons("proxy network transcode").size(), 1u);
  EXPECT_EQ(beacons("proxy network transcode")[0].data,
            (nlohmann::json{{"format_in", "aiff"}, {"format_out", "flac"}, {"outcome", "ok"}, {"renderer_kind", "network"},
                            {"size_bytes", first.body.size()}}));

  // The file changes under the session: ranged and repeated requests still get the one conversion.
  write("song.aiff", fixtures::aiff_file({.sound = fixtures::random_bytes(sound.size(), 42)}));
  const Answer ranged = fetch(id, "bytes=100-");
  EXPECT_TRUE(ranged.head.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_TRUE(has_header(ranged, fmt::format("Content-Range: bytes 100-{}/{}", first.body.size() - 1, first.body.size())));
  EXPECT_EQ(ranged.body, first.body.substr(100));
  EXPECT_EQ(fetch(id).body, first.body);
  EXPECT_EQ(beacons("proxy network transcode").size(), 1u);
  EXPECT_TRUE(fetch(id, "bytes=99999999-").head.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n"));

  // Evicted, the next request converts again, from what the file holds now.
  context_->transcode_cache->clear();
  const Answer again = fetch(id);
  EXPECT_NE(again.body, first.body);
  EXPECT_EQ(beacons("proxy network transcode").size(), 2u);
}

TEST_F(ConvertingRoutesTest, BrokenSourcesAnswerAsTheRouteSays) {
  const auto junk = fixtures::random_bytes(3000, 43);
  // AIFF: a 500, an error beacon, and the session marked as a failed transcode.
  const std::string aiff = add_network(write("bad.aiff", junk), RendererTranscode::AiffToFlac);
  const Answer aiff_answer = fetch(aiff);
  EXPECT_EQ(aiff_answer.head, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  auto errors = beacons("proxy network transcode");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, "error");
  EXPECT_EQ(errors[0].data["outcome"], "failed");
  EXPECT_EQ(errors[0].data["error"], "not FORM");
  EXPECT_TRUE(network_session_transcode_failed_for_stream_url(*context_->session_watches, "http://127.0.0.1:1/stream/" + aiff + "/t/1"));

  // AAC: a 500, no beacon, and the session marked as a failed transcode.
  auto m4a = junk;
  std::copy_n("\0\0\0\x18" "ftypM4A ", 12, m4a.begin());
  const std::string aac = add_network(write("bad.m4a", m4a), RendererTranscode::AacToWavLpcm);
  EXPECT_EQ(fetch(aac).head, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(beacons("proxy network transcode").size(), 1u);
  EXPECT_TRUE(network_session_transcode_failed_for_stream_url(*context_->session_watches, "http://127.0.0.1:1/stream/" + aac + "/t/1"));

  // DSD: no answer at all, the connection closes.
  for (const auto route : {RendererTranscode::DsdToDopWav, RendererTranscode::DsdToPcmFlac}) {
    const std::string dsd = add_network(write("bad.dsf", junk), route);
    EXPECT_TRUE(fetch(dsd).closed_without_answer);
  }
  EXPECT_EQ(context_->transcode_cache->entries(), 0u);
}

TEST_F(ConvertingRoutesTest, DsdIsServedAsDopWavByRangeAndAsPcmFlacFromTheCache) {
  const auto channels = fixtures::random_dsd_channels(2, 50000, 44);
  const auto path = write("track.dsf", fixtures::dsf_file({.channels = channels, .fill_with_audio_like_bytes = true}));
  audio::StringBodyWriter reference;
  ASSERT_TRUE(dop_encoder::encode_dsd_path_to_dop_wav24(path, reference).ok());
  const std::string expected = reference.bytes();
  ASSERT_EQ(expected.size(), 44u + 25000u * 2u * 3u);

  const std::string dop = add_network(path, RendererTranscode::DsdToDopWav);
  const Answer whole = fetch(dop);
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                                     std::to_string(expected.size()) + "\r\n"));
  EXPECT_TRUE(whole.body == expected);
  const std::uint64_t size = expected.size();
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> ranges = {
      {"bytes=0-1", 0, 2}, {"bytes=45-", 45, 0}, {"bytes=-7", size - 7, 7}, {"bytes=100000-100010", 100000, 11}};
  for (const auto& [range, first, length] : ranges) {
    SCOPED_TRACE(range);
    const Answer part = fetch(dop, range);
    EXPECT_TRUE(part.head.starts_with("HTTP/1.1 206 Partial Content\r\n"));
    EXPECT_TRUE(part.body == expected.substr(first, length == 0 ? std::string::npos : length));
  }
  EXPECT_TRUE(fetch(dop, "bytes=" + std::to_string(expected.size()) + "-").head.starts_with("HTTP/1.1 416 "));
  EXPECT_EQ(context_->transcode_cache->entries(), 0u);

  const std::string pcm = add_network(path, RendererTranscode::DsdToPcmFlac);
  const Answer flac = fetch(pcm);
  EXPECT_TRUE(flac.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\n"));
  EXPECT_TRUE(flac.body.starts_with("fLaC"));
  EXPECT_EQ(fetch(pcm, "bytes=10-20").body, flac.body.substr(10, 11));
  EXPECT_EQ(context_->transcode_cache->entries(), 1u);
}

TEST_F(ConvertingRoutesTest, AacAndLocalFlacReachNetworkRenderersAsWav) {
  const auto m4a = dir_ / "a.m4a";
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=44100:duration=0.3", "-ac", "2", "-c:a", "aac",
                                     m4a.string()}));
  const auto flac = dir_ / "b.flac";
  ASSERT_TRUE(fixtures::make_audio_file(flac, {.format = fixtures::AudioFormat::flac, .seconds = 0.3,
                                               .sample_rate = 44100, .bits = 16, .channels = 2, .frequency = 440,
                                               .tags = {}}));
  for (const auto& [path, transcode] : {std::pair{m4a, RendererTranscode::AacToWavLpcm},
                                        std::pair{flac, RendererTranscode::FlacToWavLpcm}}) {
    SCOPED_TRACE(path.filename().string());
    const Answer answer = fetch(add_network(path, transcode));
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n"));
    auto wav = pcm_test::parse_wav(answer.body);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->sample_rate, 44100u);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_GE(wav->data.size(), 4u * 13000u);
  }
  // A browser session of the same file, transcode or not, gets the file itself.
  auto browser = ProxySession::local_file(flac.string(), StreamConsumer::Browser);
  browser.network_delivery = RendererTranscode::FlacToWavLpcm;
  const Answer raw = fetch(add(browser));
  EXPECT_TRUE(raw.body == pcm_test::read_file_bytes(flac));
}

TEST_F(ConvertingRoutesTest, BrowserAiffIsRewrappedDownsampledOrDecoded) {
  const fixtures::AiffContent content{.bits = 24, .sample_rate = 96000, .sound = fixtures::random_bytes(3 * 2 * 1000, 45)};
  const std::string rewrap = add_browser(write("a.aiff", fixtures::aiff_file(content)));
  const Answer whole = fetch(rewrap);
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 6044\r\n"))
      << whole.head;
  const Answer first_two = fetch(rewrap, "bytes=0-1");
  EXPECT_TRUE(first_two.head.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_TRUE(has_header(first_two, "Content-Range: bytes 0-1/6044"));
  EXPECT_EQ(first_two.body, "RI");
  EXPECT_EQ(fetch(rewrap, "bytes=65-99").body, whole.body.substr(65, 35));
  EXPECT_TRUE(fetch(rewrap, "bytes=6044-").head.starts_with("HTTP/1.1 416 "));
  auto rewrapped = beacons("proxy browser transcode");
  ASSERT_FALSE(rewrapped.empty());
  EXPECT_EQ(rewrapped[0].data["outcome"], "rewrap");
  EXPECT_EQ(rewrapped[0].data["size_bytes"], 6044);

  fixtures::AiffContent high = content;
  high.sample_rate = 96001;
  const Answer downsampled = fetch(add_browser(write("b.aiff", fixtures::aiff_file(high))));
  auto wav = pcm_test::parse_wav(downsampled.body);
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->sample_rate, 96000u);
  EXPECT_EQ(wav->bits, 24);

  const auto alaw = dir_ / "c.aifc";
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=192000:duration=0.1", "-c:a", "pcm_alaw", "-f",
                                     "aiff", alaw.string()}));
  auto decoded = pcm_test::parse_wav(fetch(add_browser(alaw)).body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->sample_rate, 192000u);
  EXPECT_EQ(decoded->bits, 16);

  const std::size_t before = beacons("proxy browser transcode").size();
  const Answer broken = fetch(add_browser(write("d.aifc", fixtures::random_bytes(100, 46))));
  EXPECT_EQ(broken.head, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  const auto after = beacons("proxy browser transcode");
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().data["format_in"], "aiff");
  EXPECT_EQ(after.back().data["outcome"], "parse_failed");
}

}  // namespace
}  // namespace corvane::proxy
