// The real corvane-connector in a network namespace of its own, beside a fake renderer that
// shares its loopback (as a renderer on this computer does) and a server on that loopback. The
// page sends play_uri with every spelling of a loopback URL through the corvane-transport
// scheme and through its own command (which the page's transport ladder carries over the
// proxy's invoke route): each is refused, the renderer is handed none, and the loopback server
// is asked for nothing. A track on a LAN server whose scheme is spelt "hTtP" plays, and the
// renderer is handed it as "http://".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::play_uri_spellings_e2e {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Finds Kitchen, plays each refused URL by both roads and the LAN track by the scheme, and
// reports every answer.
std::string spellings_page(const std::string& report_origin, const json& refused, const std::string& lan_track) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const IPC = window.__CORVANE_IPC__;
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  try { return { ok: true, value: await IPC.invoke(name, args) }; }
  catch (error) { return { ok: false, value: String(error) }; }
}
async function through_scheme(args) {
  try {
    const answer = await fetch('corvane-transport://localhost/invoke', { method: 'POST',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ command: 'play_uri', args: args }) });
    return { status: answer.status, body: await answer.text() };
  } catch (error) {
    return { error: String(error) };
  }
}
(async function () {
  let K = null;
  for (const until = Date.now() + 40000; !K && Date.now() < until; await sleep(500)) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) if (r.name === 'Kitchen') K = r.id;
  }
  const track = function (uri) {
    return { rendererId: K, uri: uri, title: 'One', artist: 'Two', album: 'Three', formatId: 6, durationSecs: 60 };
  };
  const R = { k: K, refused: [] };
  for (const uri of )" + refused.dump(-1, ' ', true) + R"() {
    R.refused.push({ uri: uri, scheme: await through_scheme(track(uri)), page: await call('play_uri', track(uri)) });
  }
  R.lan_sent = Date.now();
  R.lan = await through_scheme(track(')" + lan_track + R"('));
  location.href = ')" + report_origin + R"(/report?r=' + encodeURIComponent(JSON.stringify(R));
})();
</script></body></html>)";
}

std::string read_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PlayUriSpellingsInTheApp, no_spelling_of_a_loopback_url_reaches_the_renderer_by_any_road_and_hTtP_plays_as_http) {
  // The LAN server is a second machine: the proxy relays from no address of this one.
  corvane::testing::NetnsPair lan("spelling", {"10.77.12.1/24", "10.77.12.2/24"}, {"10.77.12.5/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the track";
  TempDir root;
  const stdfs::path flac = root.path() / "t.flac";
  corvane::fixtures::AudioSpec spec;
  spec.format = corvane::fixtures::AudioFormat::flac;
  spec.seconds = 60;
  ASSERT_TRUE(corvane::fixtures::make_audio_file(flac, spec));
  const std::string body = read_file(flac);
  const auto serve = [&body](const std::string&) -> std::optional<std::string> {
    return corvane::testing::TinyHttpServer::answer(200, "OK", body, "audio/flac");
  };
  const auto origin = corvane::testing::make_inside<corvane::testing::TinyHttpServer>(lan.peer(), serve, "10.77.12.5");
  ASSERT_TRUE(origin->listening());

  lan.local().run([&] {
    corvane::testing::TinyHttpServer bait(serve, "127.0.0.1");
    ASSERT_TRUE(bait.listening());
    const std::string port = std::to_string(bait.port());
    const json refused = {
        "http://127.0.0.1:" + port + "/t.flac",
        "http:/127.0.0.1:" + port + "/t.flac",
        "http:127.0.0.1:" + port + "/t.flac",
        "http:///127.0.0.1:" + port + "/t.flac",
        "hTtP://127.0.0.1:" + port + "/t.flac",
        "HTTP:/127.0.0.1:" + port + "/t.flac",
        "https:/127.0.0.1:" + port + "/t.flac",
        "http://localhost:" + port + "/t.flac",
        "http://127.1:" + port + "/t.flac",
        "http://2130706433:" + port + "/t.flac",
        "http://0x7f.1.:" + port + "/t.flac",
        "http://0:" + port + "/t.flac",
        "http://x@127.0.0.1:" + port + "/t.flac",
        "http://[::ffff:127.0.0.1]:" + port + "/t.flac",
        "http://\uff11\uff12\uff17\uff0e\uff10\u3002\uff10\uff0e\uff11:" + port + "/t.flac",
    };
    AppUnderTest app(root.path() / "a");
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    FakeRendererProcess kitchen({"--bind", "10.77.12.2", "--name", "Kitchen", "--udn", "spelling-kitchen",
                                 "--notify-interval", "1"});
    const std::string lan_track = "hTtP://10.77.12.5:" + std::to_string(origin->port()) + "/t.flac";
    app.start(spellings_page(app.reports().origin(), refused, lan_track));
    const auto reported = app.wait_report("/report", "r", 150s);
    ASSERT_TRUE(reported) << "no report; text log:\n" << app.log_tail();
    const json r = json::parse(*reported);
    SCOPED_TRACE(r.dump().substr(0, 6000));
    ASSERT_TRUE(r["k"].is_string()) << "Kitchen was not found";

    ASSERT_EQ(r["refused"].size(), refused.size());
    for (const auto& answer : r["refused"]) {
      SCOPED_TRACE(answer["uri"].get<std::string>());
      EXPECT_EQ(answer["scheme"]["status"], 500);
      const json scheme_body = json::parse(answer["scheme"].value("body", ""), nullptr, false);
      EXPECT_EQ(scheme_body.value("ok", true), false);
      EXPECT_TRUE(scheme_body.value("error", "").starts_with("unsupported URI")) << scheme_body.dump();
      EXPECT_EQ(answer["page"]["ok"], false);
      EXPECT_TRUE(answer["page"]["value"].get<std::string>().starts_with("unsupported URI")) << answer["page"].dump();
    }
    const auto lan_sent = r["lan_sent"].get<std::int64_t>();
    for (const auto& action : kitchen.actions("SetAVTransportURI")) {
      EXPECT_GE(action["unix_ms"].get<std::int64_t>(), lan_sent)
          << "a refused URL reached the renderer: " << action["args"].value("CurrentURI", "");
    }
    EXPECT_EQ(bait.requests(), 0);

    // The LAN track: played, handed to the renderer with its scheme as the check read it.
    EXPECT_EQ(r["lan"]["status"], 200) << r["lan"].dump();
    const auto handed = kitchen.actions("SetAVTransportURI");
    ASSERT_FALSE(handed.empty());
    for (const auto& action : handed) {
      const std::string uri = action["args"].value("CurrentURI", "");
      EXPECT_TRUE(uri.starts_with("http://")) << uri;
    }
    EXPECT_TRUE(wait_until([&] { return origin->requests() > 0; }, 10s)) << "the LAN server was never asked";
    for (const auto& fetch : kitchen.events("fetch_start")) {
      EXPECT_EQ(fetch.value("url", "").find("127.0.0.1"), std::string::npos) << fetch.dump();
    }
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << app.log_tail();
  });
}

}  // namespace corvane::play_uri_spellings_e2e
