#include <gtest/gtest.h>

#include <cstdlib>

#include "remote/local_transport_spine.hpp"
#include "remote/relay_token.hpp"
#include "support/page_script_engine.hpp"

namespace corvane::local_transport_http {
namespace {

// A stand-in of the page: timers on a clock the test moves, fetch and the unwrapped invoke
// answer from plans the test sets, and the shell's invoke hands calls to the spine's route as
// the shell's page script does.
constexpr const char* kPage = R"JS(
var window = this;
var now = 0;
var timers = [];
var nextTimer = 1;
function setTimeout(f, ms) { var id = nextTimer++; timers.push({ id: id, due: now + (ms || 0), f: f }); return id; }
function clearTimeout(id) { timers = timers.filter(function (t) { return t.id !== id; }); }
function advance(ms) {
  var until = now + ms;
  for (;;) {
    timers.sort(function (a, b) { return a.due - b.due; });
    if (!timers.length || timers[0].due > until) break;
    var t = timers.shift();
    now = t.due;
    t.f();
  }
  now = until;
}
function runTimers() { advance(1e9); }
var intervals = [];
function setInterval(f, ms) { intervals.push(ms); return intervals.length; }
function AbortController() {
  var signal = { aborted: false, listeners: [] };
  this.signal = signal;
  this.abort = function () { signal.aborted = true; signal.listeners.forEach(function (f) { f(); }); };
}
var location = { protocol: 'corvane-app:', hostname: 'localhost' };
var tried = [];
var sent = [];
var plans = {};
function reply(status, body) {
  return Promise.resolve({ ok: status >= 200 && status < 300,
    text: function () { return Promise.resolve(typeof body === 'string' ? body : JSON.stringify(body)); } });
}
// A reply that comes `ms` after the request, unless the request is aborted first.
function later(ms, status, body) {
  return function (options) {
    return new Promise(function (resolve, reject) {
      options.signal.listeners.push(function () { reject(new Error('aborted')); });
      setTimeout(function () { resolve(reply(status, body)); }, ms);
    });
  };
}
function fetch(url, options) {
  var tier = url.indexOf('http://127.0.0.1:') === 0 ? 'tier1' : url.indexOf('https://api.test/') === 0 ? 'tier5' : 'tier2';
  sent.push({ url: url, body: JSON.parse(options.body) });
  tried.push(tier + ' ' + JSON.parse(options.body).command + ' ' + (options.headers.Authorization || ''));
  var plan = plans[tier] || function () { return Promise.reject(new TypeError('Load failed')); };
  if (plan === 'hang') {
    return new Promise(function (resolve, reject) {
      options.signal.listeners.push(function () { reject(new Error('aborted')); });
    });
  }
  return plan(options);
}
function rawInvoke(name, args) {
  tried.push('invoke ' + name);
  var plan = plans[name] || function () { return Promise.reject('unknown command ' + name); };
  return plan(args);
}
var diagnostics = [];
window.__CORVANE_IPC__ = { invoke: function (name, args) {
  if (args.message !== 'event_pipe_heartbeat') diagnostics.push(args.message);
  return Promise.resolve(null);
} };
function invoke(name, args) {
  var route = window.__CORVANE_TRANSPORT_ROUTE__;
  return (route && route(name, args, rawInvoke)) || rawInvoke(name, args);
}
var outcome = '';
function call(name, args) {
  tried = [];
  outcome = 'pending';
  invoke(name, args).then(function (value) { outcome = 'ok ' + JSON.stringify(value); },
                          function (error) { outcome = 'error ' + error; });
}
'pagestub';
)JS";

SpineBootConfig config_of(std::string token, std::uint16_t port, std::string relay_token = "") {
  SpineBootConfig config;
  config.transport_token = std::move(token);
  config.machine_id = "machine-1";
  config.proxy_port = port;
  config.relay_token = std::move(relay_token);
  config.relay_url = "https://api.test/api/transport/relay";
  return config;
}

class TransportSpinePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(page_.evaluate(kPage), "pagestub");
    ASSERT_EQ(page_.evaluate(local_transport_spine_script(config_of("tok", 8123, "relay-tok")) + "'ran'"), "ran");
  }
  std::string run(const std::string& script) { return page_.evaluate(script); }

  testing::PageScriptEngine page_;
};

TEST_F(TransportSpinePage, pause_goes_over_the_loopback_route) {
  run("plans.tier1 = function () { return reply(200, { ok: true, result: null }); }; call('pause', { rendererId: 'r' });");
  EXPECT_EQ(run("outcome"), "ok null");
  EXPECT_EQ(run("tried.join('|')"), "tier1 pause Bearer tok");
  EXPECT_EQ(run("diagnostics[0]"), "[Transport] transport_path_used tier=1 command=pause");
}

TEST_F(TransportSpinePage, path_failures_walk_down_the_ladder) {
  struct Case {
    const char* plans;
    const char* tried;
    const char* outcome;
  };
  const Case cases[] = {
      {"plans.tier2 = function () { return reply(200, { ok: true, result: 40 }); };",
       "tier1 get_volume Bearer tok|tier2 get_volume ", "ok 40"},
      {"plans.local_transport_bridge = function () { return Promise.resolve(41); };",
       "tier1 get_volume Bearer tok|tier2 get_volume |invoke local_transport_bridge", "ok 41"},
      {"plans.tier1 = function () { return reply(502, 'Bad Gateway'); };"
       "plans.get_volume = function () { return Promise.resolve(42); };",
       "tier1 get_volume Bearer tok|tier2 get_volume |invoke local_transport_bridge|invoke get_volume", "ok 42"},
      {"plans.tier5 = function () { return reply(200, { ok: true, result: 43, correlation_id: 'c' }); };",
       "tier1 get_volume Bearer tok|tier2 get_volume |invoke local_transport_bridge|invoke get_volume|"
       "tier5 get_volume Bearer relay-tok",
       "ok 43"},
      {"plans.tier5 = function () { return reply(401, { error: { code: 'unauthorized', message: 'bad relay token' } }); };",
       "tier1 get_volume Bearer tok|tier2 get_volume |invoke local_transport_bridge|invoke get_volume|"
       "tier5 get_volume Bearer relay-tok",
       "error bad relay token"},
  };
  for (const auto& c : cases) {
    run(std::string("plans = {};") + c.plans + "call('get_volume', { rendererId: 'r' });");
    EXPECT_EQ(run("tried.join('|')"), c.tried) << c.plans;
    EXPECT_EQ(run("outcome"), c.outcome) << c.plans;
  }
}

TEST_F(TransportSpinePage, a_command_error_is_never_retried_on_another_tier) {
  struct Case {
    const char* plans;
    const char* tried;
    const char* outcome;
  };
  const Case cases[] = {
      {"plans.tier1 = function () { return reply(500, { ok: false, error: ' missing rendererId ' }); };",
       "tier1 seek Bearer tok", "error missing rendererId"},
      {"plans.tier1 = function () { return reply(200, { ok: false }); };", "tier1 seek Bearer tok",
       "error local HTTP daemon error: seek"},
      // A renderer the registry does not know is the command's failure, not a missing bridge.
      {"plans.local_transport_bridge = function () { return Promise.reject('Renderer r not found'); };",
       "tier1 seek Bearer tok|tier2 seek |invoke local_transport_bridge", "error Renderer r not found"},
      // Sent and timed out: the seek may have happened, so it is not sent again.
      {"plans.tier1 = 'hang';", "tier1 seek Bearer tok", "error tier1 timed out after sending seek"},
      // A renderer that does not answer: the command's own answer comes after its SOAP
      // retries (three 3 s actions), and that is what the caller gets.
      {"plans.tier1 = later(9500, 500, { ok: false, error: 'pause failed: timed out' });", "tier1 seek Bearer tok",
       "error pause failed: timed out"},
      {"plans.local_transport_bridge = function () {"
       "  return new Promise(function (resolve, reject) { setTimeout(function () { reject('SOAP Seek timed out'); }, 9500); });"
       "};",
       "tier1 seek Bearer tok|tier2 seek |invoke local_transport_bridge", "error SOAP Seek timed out"},
  };
  for (const auto& c : cases) {
    run(std::string("plans = {};") + c.plans + "call('seek', { rendererId: 'r', seconds: 5 });");
    run("advance(9500);");
    run("runTimers();");  // only calls still waiting have a timer left
    EXPECT_EQ(run("tried.join('|')"), c.tried) << c.plans;
    EXPECT_EQ(run("outcome"), c.outcome) << c.plans;
  }
  // The failure beacon is written once within the command's window, then suppressed.
  EXPECT_EQ(run("diagnostics.filter(function (d) { return d.indexOf('transport_command_failed tier') >= 0; }).length"),
            "1");
}

// Each tier waits for the command's own answer this long; only then is it the command's error.
TEST_F(TransportSpinePage, a_tier_gives_up_on_an_unanswered_command_at_its_wait_and_not_before) {
  const std::pair<const char*, int> cases[] = {
      {"seek", 20000}, {"play_uri", 30000}, {"play_local_file", 30000}, {"multizone_play", 90000},
      {"multizone_stop", 90000},
  };
  for (const auto& [command, wait] : cases) {
    run(std::string("plans = { tier1: 'hang' }; call('") + command + "', { rendererId: 'r' });");
    run("advance(" + std::to_string(wait - 1) + ");");
    EXPECT_EQ(run("outcome"), "pending") << command;
    run("advance(1);");
    EXPECT_EQ(run("outcome"), std::string("error tier1 timed out after sending ") + command) << command;
    EXPECT_EQ(run("tried.join('|')"), std::string("tier1 ") + command + " Bearer tok") << command;
  }
}

TEST_F(TransportSpinePage, a_failure_beacon_is_written_once_per_window_of_its_command) {
  run("Date.now = function () { return now; };");
  const std::pair<const char*, int> cases[] = {{"get_volume", 300000}, {"get_transport_info", 300000}, {"pause", 60000}};
  for (const auto& [command, window] : cases) {
    const std::string fail = std::string("plans = { tier1: function () { return reply(500, { ok: false, error: 'gone' }); } };"
                                         "call('") + command + "', { rendererId: 'r' });";
    const std::string beacons = std::string("diagnostics.filter(function (d) { return d.indexOf('transport_command_failed tier=1 command=") +
                                command + " ') >= 0; }).length";
    run("diagnostics = [];" + fail);
    run("advance(" + std::to_string(window - 1) + ");" + fail);
    EXPECT_EQ(run(beacons), "1") << command;
    EXPECT_EQ(run("diagnostics[diagnostics.length - 1]"),
              std::string("[Transport] relay_last_resort_suppressed reason=transport_command_failed command=") + command);
    run("advance(1);" + fail);
    EXPECT_EQ(run(beacons), "2") << command;
  }
}

TEST_F(TransportSpinePage, names_are_resolved_and_other_commands_pass_through) {
  run("plans.tier1 = function () { return reply(200, { ok: true, result: null }); };");
  run("call('volume', { level: 20 });");
  EXPECT_EQ(run("tried[0]"), "tier1 set_volume Bearer tok");
  run("call('volume', {});");
  EXPECT_EQ(run("tried[0]"), "tier1 get_volume Bearer tok");
  run("call('resume');");
  EXPECT_EQ(run("tried[0]"), "tier1 play Bearer tok");
  run("plans.get_renderers = function () { return Promise.resolve([]); }; call('get_renderers', {});");
  EXPECT_EQ(run("tried.join('|')"), "invoke get_renderers");
  EXPECT_EQ(run("outcome"), "ok []");
}

TEST_F(TransportSpinePage, running_twice_keeps_one_route_one_heartbeat_and_the_set_config) {
  run("var firstRoute = window.__CORVANE_TRANSPORT_ROUTE__;");
  run(local_transport_spine_script(config_of("other", 9000, "relay")));
  EXPECT_EQ(run("window.__CORVANE_TRANSPORT_ROUTE__ === firstRoute"), "true");
  EXPECT_EQ(run("JSON.stringify(intervals)"), "[15000]");
  EXPECT_EQ(run("window.__CORVANE_RELAY_TOKEN__"), "relay-tok");
  EXPECT_EQ(run("window.__CORVANE_TRANSPORT_TOKEN__ + ' ' + window.__CORVANE_TRANSPORT_PORT__"), "tok 8123");
  EXPECT_EQ(run("window.__CORVANE_TRANSPORT_ROUTE__ = null; typeof window.__CORVANE_TRANSPORT_ROUTE__"), "function");
  run(transport_config_push_script(9100, "pushed", "corvane-app://localhost"));
  EXPECT_EQ(run("window.__CORVANE_TRANSPORT_PORT__"), "8123");  // this stand-in page has no origin
}

TEST(TransportSpineConfig, without_a_port_or_token_tier_one_waits_and_off_loopback_pages_skip_it) {
  struct Case {
    SpineBootConfig config;
    const char* location;
  };
  const Case cases[] = {{config_of("", 0), "{ protocol: 'corvane-app:', hostname: 'localhost' }"},
                        {config_of("tok", 8123), "{ protocol: 'https:', hostname: 'app.corvane.io' }"},
                        {config_of("tok", 8123), "{ protocol: 'http:', hostname: '.localhost' }"},
                        {config_of("tok", 8123), "{ protocol: 'http:', hostname: 'localhost.evil.test' }"}};
  for (const auto& c : cases) {
    testing::PageScriptEngine page;
    page.evaluate(kPage);
    page.evaluate(std::string("location = ") + c.location + ";");
    page.evaluate(local_transport_spine_script(c.config));
    page.evaluate("plans.tier2 = function () { return reply(200, { ok: true, result: null }); }; call('stop', {});");
    EXPECT_EQ(page.evaluate("tried.join('|')"), "tier2 stop ") << c.location;
  }
}

TEST(TransportSpineConfig, loopback_pages_and_localhost_subdomains_take_tier_one) {
  for (const char* location : {"{ protocol: 'http:', hostname: 'a.localhost' }", "{ protocol: 'http:', hostname: '127.0.0.1' }",
                               "{ protocol: 'corvane-transport:', hostname: 'x' }"}) {
    testing::PageScriptEngine page;
    page.evaluate(kPage);
    page.evaluate(std::string("location = ") + location + ";");
    page.evaluate(local_transport_spine_script(config_of("tok", 8123)));
    page.evaluate("plans.tier1 = function () { return reply(200, { ok: true, result: null }); }; call('stop', {});");
    EXPECT_EQ(page.evaluate("tried.join('|')"), "tier1 stop Bearer tok") << location;
  }
}

TEST_F(TransportSpinePage, the_relay_carries_the_machine_and_a_fresh_correlation_id) {
  run("plans.tier5 = function () { return reply(200, { ok: true, result: null }); };"
      "call('pause', { rendererId: 'r' });");
  EXPECT_EQ(run("outcome"), "ok null");
  EXPECT_EQ(run("var b = sent[sent.length - 1].body; [b.machine_id, b.command, JSON.stringify(b.args)].join(' ')"),
            "machine-1 pause {\"rendererId\":\"r\"}");
  EXPECT_EQ(run("/^relay_[0-9]+_[0-9a-z]{6}$/.test(b.correlation_id) && typeof b.ts === 'number'"), "true");
  EXPECT_EQ(run("diagnostics.indexOf('[Transport] relay_last_resort reason=local_tiers_exhausted command=pause') >= 0"),
            "true");
  run("call('pause', { rendererId: 'r' });");
  EXPECT_EQ(run("b.correlation_id !== sent[sent.length - 1].body.correlation_id"), "true");
}

TEST(TransportSpineTiers, the_verification_switch_takes_tiers_out_and_a_relay_without_token_is_not_ready) {
  struct Case {
    std::vector<std::uint8_t> down;
    const char* relay_token;
    const char* tried;
    const char* outcome;
  };
  const Case cases[] = {
      {{1}, "r", "tier2 pause ", "ok null"},
      {{1, 2}, "r", "invoke local_transport_bridge", "ok null"},
      {{1, 2, 3}, "r", "invoke pause", "ok null"},
      {{1, 2, 3, 4}, "r", "tier5 pause Bearer r", "ok null"},
      {{1, 2, 3, 4}, "", "", "error cloud relay not ready \u2014 relay token optional for local play"},
  };
  for (const auto& c : cases) {
    testing::PageScriptEngine page;
    page.evaluate(kPage);
    auto config = config_of("tok", 8123, c.relay_token);
    config.tiers_down = c.down;
    page.evaluate(local_transport_spine_script(config));
    page.evaluate("var ok = function () { return reply(200, { ok: true, result: null }); };"
                  "plans = { tier1: ok, tier2: ok, tier5: ok, local_transport_bridge: function () { return Promise.resolve(null); },"
                  "  pause: function () { return Promise.resolve(null); } };"
                  "call('pause', { rendererId: 'r' });");
    EXPECT_EQ(page.evaluate("tried.join('|')"), c.tried) << c.tried;
    EXPECT_EQ(page.evaluate("outcome"), c.outcome) << c.tried;
  }
}

TEST(TransportSpineConfig, the_switch_names_single_tiers_and_pages_of_any_origin_get_no_secret) {
  ::setenv(kTiersDownVariable, "1,3,12,x,5,", 1);
  EXPECT_EQ(spine_tiers_down(), (std::vector<std::uint8_t>{1, 3, 5}));
  ::unsetenv(kTiersDownVariable);
  EXPECT_TRUE(spine_tiers_down().empty());

  // The token itself is minted once per process, by its own test; the app e2e sees it in the
  // shell's page and not in a page off the allow list.
  EXPECT_EQ(spine_boot_config(0).relay_token, zelto_bridge::relay_token_snapshot().value_or(""));
  const auto everywhere = spine_public_boot_config();
  EXPECT_EQ(everywhere.relay_token, "");
  EXPECT_EQ(everywhere.transport_token, "");
  EXPECT_EQ(everywhere.proxy_port, 0);
  EXPECT_TRUE(everywhere.relay_url.ends_with("/api/transport/relay")) << everywhere.relay_url;
}

}  // namespace
}  // namespace corvane::local_transport_http
