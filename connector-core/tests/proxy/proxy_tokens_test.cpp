#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/poison_mutex.hpp"
#include "proxy/canonical_redirect.hpp"
#include "proxy/context.hpp"
#include "proxy/covers.hpp"
#include "proxy/listener.hpp"
#include "net/lan_address.hpp"
#include "proxy/network_stream.hpp"
#include "proxy/port_state.hpp"
#include "proxy/ranges.hpp"
#include "proxy/sessions.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "proxy/stream_halt.hpp"
#include "proxy/tokens.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"
#include "support/tiny_http_server.hpp"
#include "support/tiny_https_server.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::proxy {
namespace {

const std::vector<std::uint8_t> kSecret(32, 0x5a);

TEST(ProxyTokens, TokenIsTheHexHmacOfIdColonExpiry) {
  const std::string key(kSecret.begin(), kSecret.end());
  const std::string token = generate_token(kSecret, "abc", 1700000000);
  EXPECT_EQ(token, hash::to_hex(hash::hmac_sha256(key, "abc:1700000000")));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, generate_token(kSecret, "abd", 1700000000));
  EXPECT_NE(token, generate_token(kSecret, "abc", 1700000001));
  EXPECT_NE(token, generate_token(std::vector<std::uint8_t>(32, 0x5b), "abc", 1700000000));
}

TEST(ProxyTokens, ExpiryEqualToNowIsValidAndOneSecondLaterIsNot) {
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1700000000)});
  const std::string token = generate_token(kSecret, "abc", 1700000000);
  EXPECT_TRUE(validate_token(kSecret, "abc", "1700000000", token, clock));
  EXPECT_TRUE(validate_token(kSecret, "abc", "+1700000000", token, clock));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(validate_token(kSecret, "abc", "1700000000", token, clock));
}

TEST(ProxyTokens, MalformedExpiriesAndWrongTokensAreRefused) {
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1700000000)});
  const std::string token = generate_token(kSecret, "abc", 1800000000);
  for (const char* expiry : {"", "+", "-", "-1", "12a", "123456789012345678901", " 1800000000"}) {
    EXPECT_FALSE(validate_token(kSecret, "abc", expiry, token, clock)) << expiry;
  }
  EXPECT_FALSE(validate_token(kSecret, "abc", "1800000000", token.substr(0, 63), clock));
  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(validate_token(kSecret, "abc", "1800000000", tampered, clock));
  EXPECT_FALSE(validate_token(kSecret, "abd", "1800000000", token, clock));
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != token) {
    EXPECT_FALSE(validate_token(kSecret, "abc", "1800000000", upper, clock));
  }
}

TEST(ProxyTokens, SignedUrlCarriesTokenAndAnExpiryEightHoursAhead) {
  set_proxy_secret(kSecret);
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1700000000)});
  const std::string url = sign_url("http://10.0.0.2:8888/stream/ID", "ID", clock);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(url, match, std::regex("http://10\\.0\\.0\\.2:8888/stream/ID/([0-9a-f]{64})/(\\d+)")));
  EXPECT_EQ(match[2].str(), "1700028800");
  EXPECT_TRUE(validate_token("ID", match[2].str(), match[1].str(), clock));
}

TEST(ProxyTokens, SessionIdAndHostComeOutOfStreamUrls) {
  EXPECT_EQ(session_id_from_stream_url("http://10.0.0.2:8889/stream/ID/T/E"), "ID");
  EXPECT_EQ(session_id_from_stream_url("http://10.0.0.2:8889//stream//ID"), "ID");
  EXPECT_EQ(session_id_from_stream_url("http://h/stream/ID?token=T&exp=E"), "ID");
  EXPECT_EQ(session_id_from_stream_url("http://10.0.0.2:8889/cover/ID"), std::nullopt);
  EXPECT_EQ(session_id_from_stream_url("http://10.0.0.2:8889/stream/"), std::nullopt);
  EXPECT_EQ(session_id_from_stream_url("no url at all"), std::nullopt);
  EXPECT_EQ(stream_url_host("http://10.0.0.5:8888/stream/ID/T/E"), "10.0.0.5");
  EXPECT_EQ(stream_url_host("http://[::1]:8888/stream/ID"), "[::1]");
  EXPECT_EQ(stream_url_host("nonsense"), std::nullopt);
  EXPECT_EQ(session_id_prefix("abc"), "abc");
  EXPECT_EQ(session_id_prefix("3f2c9a1e-5b7d-4e21-9c0a-6d8e4f1b2a37"), "3f2c9a1e");
  EXPECT_EQ(session_id_prefix("abcdefg\xC3\xA9xyz"), "abcdefg");
}

TEST(ProxyCanonicalRedirect, OnlyFallbackPortsRedirectToTheCanonicalPort) {
  using proxy_hmac_port_redirect::build_canonical_stream_redirect;
  LanAddress lan(NetworkView{[] {
                               return std::vector<InterfaceIpv4>{{"eth0", *parse_ipv4("192.168.1.20"), 24}};
                             },
                             [] { return parse_ipv4("192.168.1.20"); }, [](std::string_view) { return false; },
                             testing::no_address_listing});
  EXPECT_EQ(build_canonical_stream_redirect(lan, 8888, "127.0.0.1", "/stream/ID/T/E"), std::nullopt);
  EXPECT_EQ(build_canonical_stream_redirect(lan, 0, "127.0.0.1", "/stream/ID/T/E"), std::nullopt);
  EXPECT_EQ(build_canonical_stream_redirect(lan, 8889, "127.0.0.1", "/stream/ID/T/E?x=1"),
            "http://127.0.0.1:8888/stream/ID/T/E?x=1");
  EXPECT_EQ(build_canonical_stream_redirect(lan, 8889, "::1", "/s"), "http://127.0.0.1:8888/s");
  EXPECT_EQ(build_canonical_stream_redirect(lan, 8889, "", "/s"), "http://127.0.0.1:8888/s");
  // A renderer on the LAN is sent to the primary address of the listener's own view.
  EXPECT_EQ(build_canonical_stream_redirect(lan, 8889, "192.168.1.50", "/s"), "http://192.168.1.20:8888/s");
}

TEST(ProxyCanonicalRedirect, EachListenerReportsAMismatchPairOnce) {
  ProxyContext first;
  ProxyContext second;
  EXPECT_TRUE(first.hmac_mismatch_reports->first_report("abcd1234", "192.168.1.50"));
  EXPECT_FALSE(first.hmac_mismatch_reports->first_report("abcd1234", "192.168.1.50"));
  EXPECT_TRUE(first.hmac_mismatch_reports->first_report("abcd1234", "192.168.1.51"));
  EXPECT_TRUE(first.hmac_mismatch_reports->first_report("abcd9999", "192.168.1.50"));
  // Another listener keeps its own record.
  EXPECT_TRUE(second.hmac_mismatch_reports->first_report("abcd1234", "192.168.1.50"));
}

struct RangeCase {
  const char* header;
  FileByteRange::Kind kind;
  std::uint64_t first, last, length;
  const char* content_range;
};

TEST(ProxyByteRanges, RangesFollowRfc9110AgainstAThousandByteFile) {
  using Kind = FileByteRange::Kind;
  const RangeCase cases[] = {
      {nullptr, Kind::whole, 0, 999, 1000, nullptr},
      {"bytes=100-", Kind::partial, 100, 999, 900, "bytes 100-999/1000"},
      {"bytes=0-0", Kind::partial, 0, 0, 1, "bytes 0-0/1000"},
      {"bytes=10-20", Kind::partial, 10, 20, 11, "bytes 10-20/1000"},
      {"bytes=990-5000", Kind::partial, 990, 999, 10, "bytes 990-999/1000"},
      {"bytes=-500", Kind::partial, 500, 999, 500, "bytes 500-999/1000"},
      {"bytes=-5000", Kind::partial, 0, 999, 1000, "bytes 0-999/1000"},
      {" bytes=999-", Kind::partial, 999, 999, 1, "bytes 999-999/1000"},
      {"bytes=1000-", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=5000-", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=-0", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=7-x", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=20-10", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=x-", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=", Kind::unsatisfiable, 0, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", Kind::whole, 0, 999, 1000, nullptr},
      {"items=0-1", Kind::whole, 0, 999, 1000, nullptr},
  };
  for (const auto& c : cases) {
    const auto header = c.header ? std::optional<std::string>(c.header) : std::nullopt;
    const FileByteRange range = parse_file_byte_range(header, 1000);
    SCOPED_TRACE(c.header ? c.header : "(none)");
    EXPECT_EQ(range.kind, c.kind);
    if (c.kind != Kind::unsatisfiable) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
      EXPECT_EQ(range.length, c.length);
    }
    EXPECT_EQ(range.content_range, c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
  }
  EXPECT_EQ(parse_file_byte_range(std::string("bytes=0-"), 0).length, 0u);
  EXPECT_EQ(parse_file_byte_range(std::string("bytes=0-"), 0).status_line(), "HTTP/1.1 200 OK");
}

TEST(ProxyByteRanges, OnlyAudioExtensionsAreServed) {
  for (const char* path : {"/m/song.flac", "/m/song.FLAC", "/m/a.dsf", "/m/a.dff", "/m/a.Wv", "/m/a.mqa"}) {
    EXPECT_TRUE(is_allowed_audio_extension(path)) << path;
  }
  for (const char* path : {"/m/song.dsdiff", "/m/song", "/m/.flac", "/etc/passwd", "/m/a.flac.txt", "/m/a.jpg"}) {
    EXPECT_FALSE(is_allowed_audio_extension(path)) << path;
  }
}

TEST(ProxyUpstreamLength, ContentLengthFallsBackToTheRangeSpan) {
  EXPECT_EQ(effective_upstream_content_length("", "bytes 0-999/5000"), "1000");
  EXPECT_EQ(effective_upstream_content_length("42", "bytes 0-999/5000"), "42");
  EXPECT_EQ(effective_upstream_content_length("", "bytes +0 - 9 / 10"), "10");
  EXPECT_EQ(effective_upstream_content_length("", "bytes 0-999/*"), "");
  EXPECT_EQ(effective_upstream_content_length("", "bytes 9-0/10"), "");
  EXPECT_EQ(effective_upstream_content_length("", "items 0-1/2"), "");
}

TEST(ProxyStreamHalt, CountsFollowGuardsAndHaltsAreSticky) {
  const auto halts = std::make_shared<proxy_stream_halt::StreamHalts>();
  EXPECT_EQ(halts->active_stream_count("halt-a"), 0u);
  {
    auto first = halts->begin_stream("halt-a");
    {
      auto second = halts->begin_stream("halt-a");
      auto moved = std::move(second);
      EXPECT_EQ(halts->active_stream_count("halt-a"), 2u);
      EXPECT_EQ(halts->active_stream_count("HALT-A"), 0u);
    }
    EXPECT_EQ(halts->active_stream_count("halt-a"), 1u) << "a moved-from guard ends no stream";
  }
  EXPECT_EQ(halts->active_stream_count("halt-a"), 0u);
  halts->clear_session_halt("halt-never");
  halts->request_session_halt("halt-a");
  halts->request_session_halt("halt-a");
  EXPECT_TRUE(halts->session_halt_requested("halt-a"));
  EXPECT_FALSE(proxy_stream_halt::StreamHalts().session_halt_requested("halt-a")) << "each owner keeps its own halts";
  halts->clear_session_halt("halt-a");
  EXPECT_FALSE(halts->session_halt_requested("halt-a"));
}

// A guard keeps its owner alive: a stream may end after the runtime that counted it went.
TEST(ProxyStreamHalt, AGuardOutlivingItsOwnerEndsItsStreamSafely) {
  auto halts = std::make_shared<proxy_stream_halt::StreamHalts>();
  const std::weak_ptr<proxy_stream_halt::StreamHalts> watched = halts;
  auto guard = std::make_unique<proxy_stream_halt::StreamActiveGuard>(halts->begin_stream("halt-late"));
  halts.reset();
  ASSERT_FALSE(watched.expired());
  guard.reset();
  EXPECT_TRUE(watched.expired());
}

class PrimaryLanTest : public ::testing::Test {
 protected:
  void use(std::vector<InterfaceIpv4> interfaces, std::optional<std::string> default_source) {
    lan_.use_view(NetworkView{
        [interfaces] { return interfaces; },
        [default_source]() -> std::optional<Ipv4> {
          if (!default_source) return std::nullopt;
          return parse_ipv4(*default_source);
        },
        [](std::string_view name) { return name.starts_with("tun"); }, testing::no_address_listing});
  }
  static InterfaceIpv4 at(const char* name, const char* address, std::uint8_t prefix = 24) {
    return {name, *parse_ipv4(address), prefix};
  }
  std::string choice() {
    const auto chosen = choose_primary_lan_candidate(lan_.probe_candidates());
    return chosen ? ipv4_text(chosen->address) : std::string();
  }
  LanAddress lan_;
};

TEST_F(PrimaryLanTest, DefaultRouteInterfaceWinsThenPrivateThenListingOrder) {
  use({at("wlp2s0", "10.0.0.5", 8), at("eth0", "192.168.1.20")}, "192.168.1.20");
  EXPECT_EQ(choice(), "192.168.1.20");
  use({at("tun0", "10.8.0.2"), at("eth0", "192.168.1.20")}, "10.8.0.2");
  EXPECT_EQ(choice(), "192.168.1.20");
  use({at("eth0", "203.0.113.7"), at("wlp2s0", "192.168.1.20")}, "203.0.113.7");
  EXPECT_EQ(choice(), "203.0.113.7");
  use({at("eth0", "169.254.3.4", 16), at("wlp2s0", "192.0.0.2", 29), at("eth1", "192.0.0.8", 29)}, std::nullopt);
  EXPECT_EQ(choice(), "192.0.0.8");
  use({at("eth0", "203.0.113.7"), at("wlp2s0", "198.51.100.1")}, std::nullopt);
  EXPECT_EQ(choice(), "203.0.113.7");
}

TEST_F(PrimaryLanTest, FingerprintIgnoresListingOrder) {
  use({at("eth0", "192.168.1.20"), at("wlp2s0", "10.0.0.5")}, std::nullopt);
  const std::string first = lan_.fingerprint();
  use({at("wlp2s0", "10.0.0.5"), at("eth0", "192.168.1.20")}, std::nullopt);
  EXPECT_EQ(lan_.fingerprint(), first);
  EXPECT_EQ(first, "10.0.0.5,192.168.1.20");
}

TEST_F(PrimaryLanTest, WatchRedetectsWhenTheAddressesChangeAndEndsAtOnceWhenStopped) {
  auto listed = std::make_shared<PoisonMutex<std::vector<InterfaceIpv4>>>();
  auto listings = std::make_shared<std::atomic<int>>(0);
  *listed->lock() = {at("eth0", "192.168.1.20")};
  lan_.use_view(NetworkView{[listed, listings] {
                                 ++*listings;
                                 return *listed->lock();
                               },
                               [] { return std::optional<Ipv4>(); }, [](std::string_view) { return false; },
                               testing::no_address_listing});
  ASSERT_EQ(lan_.primary(), "192.168.1.20");
  {
    const int before = listings->load();
    std::jthread watch([this](std::stop_token stop) { lan_.watch(stop, std::chrono::milliseconds(10)); });
    // The change comes after the watch has taken its first look.
    while (listings->load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *listed->lock() = {at("eth0", "192.168.1.77")};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lan_.primary() != "192.168.1.77" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(lan_.primary(), "192.168.1.77");
  }
  // A stop request ends the wait between checks, however long the interval.
  const auto asked = std::chrono::steady_clock::now();
  {
    std::jthread watch([this](std::stop_token stop) { lan_.watch(stop, std::chrono::hours(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

TEST(ProxySessions, BrowserFileSessionsAreServedOnLoopbackAndNeedAPort) {
  set_proxy_secret(kSecret);
  PoisonMutex<state::ProxySessionMap> sessions;
  NetworkSessionWatches watches;
  LanAddress lan_address;
  const auto unbound = register_local_file(lan_address, BoundPort{}, watches, sessions, "/music/a.flac", "192.168.1.50",
                                           0, proxy_session::StreamConsumer::Browser, std::nullopt, false);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().message, "Proxy not started — cannot register local file stream");
  EXPECT_EQ(sessions.lock()->size(), 1u);

  const auto url = register_local_file(lan_address, BoundPort{}, watches, sessions, "/music/a.flac", "192.168.1.50",
                                       8888, proxy_session::StreamConsumer::Browser, std::nullopt, false);
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_TRUE(std::regex_match(*url, std::regex("http://127\\.0\\.0\\.1:8888/stream/[0-9a-f-]{36}/[0-9a-f]{64}/\\d+")))
      << *url;
  const auto id = session_id_from_stream_url(*url);
  ASSERT_TRUE(id.has_value());
  const auto stored = sessions.lock()->at(*id);
  EXPECT_EQ(stored.source, "file:///music/a.flac");
  EXPECT_FALSE(stored.target_ip.has_value());
  EXPECT_EQ(session_is_dsd(sessions, *url), false);
  EXPECT_EQ(session_is_dsd(sessions, "http://h/cover/x"), std::nullopt);
  ensure_session_renderer_ip(watches, sessions, *id, "192.168.1.50");
  EXPECT_EQ(sessions.lock()->at(*id).target_ip, "192.168.1.50");
}

TEST(ProxySessions, RelayedSessionsConvertedToWavAreAnnouncedAsWav) {
  using proxy_session::RendererTranscode;
  set_proxy_secret(kSecret);
  const struct {
    std::optional<RendererTranscode> transcode;
    std::optional<std::string> content_type;
  } cases[] = {
      {RendererTranscode::FlacToWavLpcm, "audio/wav"},
      {RendererTranscode::AacToWavLpcm, "audio/wav"},
      {RendererTranscode::AiffToFlac, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  NoFetchReportListener report_listener;
  for (const auto& [transcode, content_type] : cases) {
    ProxyRuntime runtime;
    const auto sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    // Whether a host can be found here does not matter: the session is stored first.
    (void)register_stream(runtime, report_listener, sessions, "https://cdn.example/t.flac", "192.0.2.10", 0, std::nullopt, transcode);
    auto map = sessions->lock();
    ASSERT_EQ(map->size(), 1u);
    const auto& stored = map->begin()->second;
    EXPECT_EQ(stored.content_type, content_type);
    EXPECT_EQ(stored.network_delivery, transcode);
    EXPECT_EQ(stored.consumer, proxy_session::StreamConsumer::Network);
  }
}

// A queued track's warm-up belongs to the runtime: it is counted there while its upstream
// keeps quiet, and the runtime's end cancels the request and joins it instead of leaving it
// running after the program's state is gone.
std::shared_ptr<PoisonMutex<state::ProxySessionMap>> map_with(const std::string& id, proxy_session::ProxySession session) {
  auto sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  (*sessions->lock())[id] = std::move(session);
  return sessions;
}

// The upstream of these warm-ups is a second machine: the proxy fetches from no address of
// this computer's.
const std::string kWarmOrigin(testing::OriginLan::kOriginAddress);

std::shared_ptr<const LanAddress> this_computer() { return std::make_shared<LanAddress>(); }

TEST(ProxySessions, UpstreamWarmUpIsOwnedAndCancelledWhenItsOwnerStops) {
  testing::OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const auto made = corvane::testing::make_inside<corvane::testing::TinyHttpServer>(
      lan.origin_side(), [](const std::string&) { return std::nullopt; }, kWarmOrigin);
  corvane::testing::TinyHttpServer& silent = *made;
  ASSERT_TRUE(silent.listening());
  const std::string https_base = "https://" + silent.base().substr(std::string("http://").size());
  const auto sessions = map_with("warm-1", proxy_session::ProxySession::https_network(https_base + "/t.flac", "192.0.2.10"));
  runtime::BackgroundTasks tasks;
  schedule_https_upstream_warm(tasks, sessions, "warm-1", this_computer());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (silent.requests() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(silent.requests(), 1);
  EXPECT_EQ(tasks.unjoined_count(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  EXPECT_EQ(tasks.unjoined_count(), 0u);
  EXPECT_FALSE(sessions->lock()->at("warm-1").cached_upstream_url);
}

// Only an https session that has no final URL yet is warmed: a plain http one, one already
// warmed and a session gone by then send nothing.
TEST(ProxySessions, UpstreamWarmUpSkipsSessionsItHasNoUseFor) {
  testing::OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const auto made = corvane::testing::make_inside<corvane::testing::TinyHttpServer>(
      lan.origin_side(),
      [](const std::string&) { return corvane::testing::TinyHttpServer::answer(200, "OK", "x", "audio/flac"); },
      kWarmOrigin);
  corvane::testing::TinyHttpServer& answering = *made;
  ASSERT_TRUE(answering.listening());
  const std::string https_base = "https://" + answering.base().substr(std::string("http://").size());
  auto warmed = proxy_session::ProxySession::https_network(https_base + "/t.flac", "192.0.2.10");
  warmed.cached_upstream_url = https_base + "/cdn/t.flac";
  const std::pair<const char*, std::shared_ptr<PoisonMutex<state::ProxySessionMap>>> cases[] = {
      {"plain http", map_with("s", proxy_session::ProxySession::https_network(answering.base() + "/t.flac", "192.0.2.10"))},
      {"already warmed", map_with("s", warmed)},
      {"gone", std::make_shared<PoisonMutex<state::ProxySessionMap>>()},
  };
  for (const auto& [name, sessions] : cases) {
    runtime::BackgroundTasks tasks;
    schedule_https_upstream_warm(tasks, sessions, "s", this_computer());
    tasks.stop();
    EXPECT_EQ(answering.requests(), 0) << name;
  }
}

// Against an HTTPS upstream that redirects (its authority trusted as a CA file, verification
// on): the one-byte request follows the redirect, the session keeps the final URL, and a second
// warm-up of a session that keeps one sends nothing.
TEST(ProxySessions, UpstreamWarmUpKeepsTheFinalUrlAfterRedirectsAndRunsOnce) {
  testing::OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const std::string final_path = "/cdn/t.flac?sig=s3cr3t";
  const auto made = corvane::testing::make_inside<corvane::testing::TinyHttpsServer>(lan.origin_side(), [final_path](const std::string& path) {
    using corvane::testing::TinyHttpsServer;
    if (path == "/t.flac") return TinyHttpsServer::redirect(302, final_path);
    if (path == final_path) {
      return TinyHttpsServer::answer(206, "Partial Content", "f",
                                     "Content-Type: audio/flac\r\nContent-Range: bytes 0-0/1000\r\n");
    }
    return TinyHttpsServer::answer(404, "Not Found", "");
  }, kWarmOrigin);
  corvane::testing::TinyHttpsServer& upstream = *made;
  ASSERT_TRUE(upstream.listening());
  const corvane::testing::TrustedCa trust(upstream.ca_file().string());
  const auto sessions =
      map_with("warm-2", proxy_session::ProxySession::https_network(upstream.base() + "/t.flac", "192.0.2.10"));
  const auto cached = [&sessions] { return sessions->lock()->at("warm-2").cached_upstream_url; };

  runtime::BackgroundTasks first;
  schedule_https_upstream_warm(first, sessions, "warm-2", this_computer());
  ASSERT_TRUE(testing::ended_by_themselves(first));
  EXPECT_EQ(cached(), upstream.base() + final_path);
  const auto heads = upstream.received();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /t.flac ")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET " + final_path + " ")) << heads[1];
  for (const auto& head : heads) EXPECT_NE(head.find("Range: bytes=0-0"), std::string::npos) << head;

  runtime::BackgroundTasks second;
  schedule_https_upstream_warm(second, sessions, "warm-2", this_computer());
  ASSERT_TRUE(testing::ended_by_themselves(second));
  EXPECT_EQ(upstream.requests(), 2);
  EXPECT_EQ(cached(), upstream.base() + final_path);
}

TEST(ProxySharedStream, EveryClientGetsAPlainSuccessOrTheUpstreamsStatusWithItsOwnHeaders) {
  const auto head = [](int status, std::vector<std::pair<std::string, std::string>> headers) {
    UpstreamHead made;
    made.status = status;
    made.headers = std::move(headers);
    made.known_body_length = 99;
    return made;
  };
  const struct {
    UpstreamHead upstream;
    UpstreamHeaders expected;
  } cases[] = {
      {head(200, {{"Content-Type", "audio/flac"}, {"Content-Length", "1000"}, {"Accept-Ranges", "none"}}),
       {"HTTP/1.1 200 OK", "audio/flac", "1000", "none", 200}},
      // A part of the stream is still served whole from byte 0, as a 200; no length is made up.
      {head(206, {{"Content-Range", "bytes 0-99/1000"}}), {"HTTP/1.1 200 OK", "application/octet-stream", "", "bytes", 206}},
      {head(404, {{"Content-Type", "text/html"}}), {"HTTP/1.1 404", "text/html", "", "bytes", 404}},
      {head(200, {{"Content-Type", "audio/\x01flac"}, {"Content-Length", "1\x7f"}}),
       {"HTTP/1.1 200 OK", "application/octet-stream", "", "bytes", 200}},
  };
  for (const auto& [upstream, expected] : cases) {
    const UpstreamHeaders made = shared_reply_head(upstream);
    EXPECT_EQ(made.status_line, expected.status_line) << upstream.status;
    EXPECT_EQ(made.content_type, expected.content_type) << upstream.status;
    EXPECT_EQ(made.content_length, expected.content_length) << upstream.status;
    EXPECT_EQ(made.accept_ranges, expected.accept_ranges) << upstream.status;
    EXPECT_EQ(made.status, expected.status);
  }
}

// The page groups on the stream URL of its last play, which is this proxy's own: the group
// plays that session's source (its file, or the upstream it relays), never a fetch of the
// proxy by itself; any other URL, a forged one of ours included, stays an upstream.
TEST(ProxySessions, GroupStreamsOnOurOwnStreamUrlsPlayTheSessionsSource) {
  set_proxy_secret(kSecret);
  PoisonMutex<state::ProxySessionMap> sessions;
  NetworkSessionWatches watches;
  LanAddress lan_address;
  const auto file_url = register_local_file(lan_address, BoundPort{}, watches, sessions, "/music/a.flac", "192.0.2.10",
                                            8888, proxy_session::StreamConsumer::Browser, std::nullopt, false);
  ASSERT_TRUE(file_url.ok()) << file_url.error().message;
  const std::string relayed_id = "relayed-session";
  sessions.lock()->emplace(relayed_id, proxy_session::ProxySession::https_network("https://cdn.example/t.flac", "192.0.2.10"));
  const std::string relayed_url = sign_url("http://127.0.0.1:8888/stream/" + relayed_id, relayed_id);
  const std::string forged_url = "http://127.0.0.1:8888/stream/" + relayed_id + "/" + std::string(64, 'a') + "/99999999999";
  const struct {
    std::string url;
    std::string source;
    bool shared_buffer;
  } cases[] = {
      {*file_url, "file:///music/a.flac", false},
      {relayed_url, "https://cdn.example/t.flac", true},
      {"https://cdn.example/other.flac", "https://cdn.example/other.flac", true},
      {forged_url, forged_url, true},
  };
  for (const auto& [url, source, shared_buffer] : cases) {
    std::set<std::string> before;
    for (const auto& [id, session] : *sessions.lock()) before.insert(id);
    // Whether a host can be found here does not matter: the session is stored first.
    (void)register_multizone_stream(lan_address, BoundPort{}, sessions, url, "192.0.2.20", 8888);
    auto map = sessions.lock();
    const auto added = std::find_if(map->begin(), map->end(), [&](const auto& entry) { return !before.contains(entry.first); });
    ASSERT_NE(added, map->end()) << url;
    EXPECT_EQ(added->second.source, source) << url;
    EXPECT_EQ(added->second.consumer, proxy_session::StreamConsumer::Network) << url;
    EXPECT_EQ(added->second.target_ip, "192.0.2.20") << url;
    EXPECT_EQ(added->second.shared_upstream != nullptr, shared_buffer) << url;
  }
}

TEST(ProxySessions, CalibrationFileIsReadOnceAndAMissingOneStaysMissing) {
  PoisonMutex<state::ProxySessionMap> sessions;
  LanAddress lan_address;
  const auto missing = std::filesystem::path(::testing::TempDir()) / "no-such-calibration.wav";
  EXPECT_EQ(register_calibration_stream(lan_address, BoundPort{}, sessions, missing.string(), "192.0.2.10", 8888),
            std::nullopt);
  const auto present = std::filesystem::path(::testing::TempDir()) / ("calibration-" + std::to_string(::getpid()) + ".wav");
  std::ofstream(present) << "RIFF";
  EXPECT_EQ(register_calibration_stream(lan_address, BoundPort{}, sessions, present.string(), "192.0.2.10", 8888),
            std::nullopt);
  EXPECT_TRUE(sessions.lock()->empty());
  std::filesystem::remove(present);
}

TEST(ProxyCoverUrls, TunnelCoverUrlOnlyForAValidHashAndNoExistingUrl) {
  const std::string hash(64, 'a');
  nlohmann::json empty_url = {{"cover_art_url", ""}, {"embedded_cover_hash", hash}};
  inject_cover_art_url(empty_url, " https://t.example/stream/x/ ");
  EXPECT_EQ(empty_url["cover_art_url"], "https://t.example/cover/" + hash);
  nlohmann::json kept = {{"cover_art_url", "http://keep"}, {"embedded_cover_hash", hash}};
  inject_cover_art_url(kept, "https://t.example");
  EXPECT_EQ(kept["cover_art_url"], "http://keep");
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A')}) {
    nlohmann::json object = {{"embedded_cover_hash", bad}};
    inject_cover_art_url(object, "https://t.example");
    EXPECT_FALSE(object.contains("cover_art_url"));
  }
}

}  // namespace
}  // namespace corvane::proxy
