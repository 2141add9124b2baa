#include <gtest/gtest.h>

#include "remote/local_transport_spine.hpp"
#include "support/page_script_engine.hpp"

namespace corvane::local_transport_http {
namespace {

// A stand-in of the page: timers run by hand, fetch and the unwrapped invoke answer from
// plans the test sets, and the shell's invoke hands calls to the spine's route as the shell's
// page script does.
constexpr const char* kPage = R"JS(
var window = this;
var timers = {};
var nextTimer = 1;
function setTimeout(f) { timers[nextTimer] = f; return nextTimer++; }
function clearTimeout(id) { delete timers[id]; }
function runTimers() { var due = timers; timers = {}; Object.keys(due).forEach(function (id) { due[id](); }); }
function AbortController() {
  var signal = { aborted: false, listeners: [] };
  this.signal = signal;
  this.abort = function () { signal.aborted = true; signal.listeners.forEach(function (f) { f(); }); };
}
var location = { protocol: 'corvane-app:', hostname: 'localhost' };
var tried = [];
var plans = {};
function reply(status, body) {
  return Promise.resolve({ ok: status >= 200 && status < 300,
    text: function () { return Promise.resolve(typeof body === 'string' ? body : JSON.stringify(body)); } });
}
function fetch(url, options) {
  var tier = url.indexOf('http://127.0.0.1:') === 0 ? 'tier1' : 'tier2';
  tried.push(tier + ' ' + JSON.parse(options.body).command + ' ' + (options.headers.Authorization || ''));
  var plan = plans[tier] || function () { return Promise.reject(new TypeError('Load failed')); };
  if (plan === 'hang') {
    return new Promise(function (resolve, reject) {
      options.signal.listeners.push(function () { reject(new Error('aborted')); });
    });
  }
  return plan();
}
function rawInvoke(name, args) {
  tried.push('invoke ' + name);
  var plan = plans[name] || function () { return Promise.reject('unknown command ' + name); };
  return plan(args);
}
var diagnostics = [];
window.__CORVANE_IPC__ = { invoke: function (name, args) { diagnostics.push(args.message); return Promise.resolve(null); } };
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

class TransportSpinePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(page_.evaluate(kPage), "pagestub");
    ASSERT_EQ(page_.evaluate(local_transport_spine_script({"tok", "machine-1", 8123, ""}) + "'ran'"), "ran");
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
      {"", "tier1 get_volume Bearer tok|tier2 get_volume |invoke local_transport_bridge|invoke get_volume",
       "error cloud relay not available yet for get_volume"},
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
  };
  for (const auto& c : cases) {
    run(std::string("plans = {};") + c.plans + "call('seek', { rendererId: 'r', seconds: 5 });");
    run("runTimers();");  // only calls still waiting have a timer left
    EXPECT_EQ(run("tried.join('|')"), c.tried) << c.plans;
    EXPECT_EQ(run("outcome"), c.outcome) << c.plans;
  }
  // The failure beacon is written once within the command's window, then suppressed.
  EXPECT_EQ(run("diagnostics.filter(function (d) { return d.indexOf('transport_command_failed tier') >= 0; }).length"),
            "1");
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

TEST_F(TransportSpinePage, running_twice_keeps_one_route_and_the_set_config) {
  run("var firstRoute = window.__CORVANE_TRANSPORT_ROUTE__;");
  run(local_transport_spine_script({"other", "machine-2", 9000, "relay"}));
  EXPECT_EQ(run("window.__CORVANE_TRANSPORT_ROUTE__ === firstRoute"), "true");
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
  const Case cases[] = {{{"", "m", 0, ""}, "{ protocol: 'corvane-app:', hostname: 'localhost' }"},
                        {{"tok", "m", 8123, ""}, "{ protocol: 'https:', hostname: 'app.corvane.io' }"}};
  for (const auto& c : cases) {
    testing::PageScriptEngine page;
    page.evaluate(kPage);
    page.evaluate(std::string("location = ") + c.location + ";");
    page.evaluate(local_transport_spine_script(c.config));
    page.evaluate("plans.tier2 = function () { return reply(200, { ok: true, result: null }); }; call('stop', {});");
    EXPECT_EQ(page.evaluate("tried.join('|')"), "tier2 stop ") << c.location;
  }
}

}  // namespace
}  // namespace corvane::local_transport_http
