#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "platform/shell.hpp"

namespace shell = corvane::platform::shell;
using ::testing::HasSubstr;

namespace {

// ---------------------------------------------------------------------------------------------
// Origin allow list

const std::vector<std::string> kPatterns = {
    "https://app.corvane.example",
    "https://app.corvane.example/*",
    "https://*.preview.corvane.example/*",
    "corvane-app://localhost/*",
    "http://corvane-app.localhost",
    "http://corvane-app.localhost/*",
    "corvane-transport://localhost",
};

TEST(OriginAllowList, matches_scheme_host_and_port_exactly) {
  auto list = shell::OriginAllowList::from_patterns(kPatterns);
  ASSERT_TRUE(list) << list.error().message;
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.corvane.example", true},
      {"https://APP.Corvane.example", true},
      {"https://app.corvane.example:443", true},
      {"https://app.corvane.example/some/page", true},
      {"corvane-app://localhost", true},
      {"http://corvane-app.localhost", true},
      {"http://corvane-app.localhost:80", true},
      {"corvane-transport://localhost", true},
      {"https://pr-12.preview.corvane.example", true},
      // look-alikes
      {"https://corvane-app.localhost.evil.example", false},
      {"http://corvane-app.localhost:1", false},
      {"http://corvane-app.localhost.evil.example", false},
      {"https://corvane-app.localhost", false},
      {"http://evilcorvane-app.localhost", false},
      {"https://app.corvane.example.evil.example", false},
      {"https://app.corvane.example:8443", false},
      {"http://app.corvane.example", false},
      {"https://a.b.preview.corvane.example", false},
      {"https://preview.corvane.example", false},
      {"https://evilpreview.corvane.example", false},
      {"https://x.preview.corvane.example.evil.example", false},
      {"corvane-app://localhost.evil", false},
      {"corvane-app://localhost:8080", false},
      {"https://user@app.corvane.example", false},
      {"null", false},
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->allows(c.origin), c.allowed) << c.origin;
}

TEST(MenuAccelerators, cmd_or_ctrl_forms_become_gtk_names_and_malformed_ones_none) {
  const struct {
    const char* accelerator;
    const char* gtk_name;
  } cases[] = {
      {"CmdOrCtrl+F", "<Control>f"}, {"Ctrl+Shift+Z", "<Control><Shift>z"}, {"Alt+1", "<Alt>1"},
      {"F", "f"},                    {"", ""},                              {"CmdOrCtrl+", ""},
      {"CmdOrCtrl", ""},             {"F+CmdOrCtrl", ""},                   {"Hyper+F", ""},
      {"CmdOrCtrl+F+G", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::gtk_accelerator_name(c.accelerator), c.gtk_name) << c.accelerator;
}

TEST(OriginAllowList, refuses_malformed_patterns) {
  for (const char* bad : {"app.corvane.example", "https://", "https://a..b", "https://a.b:0",
                          "https://a.b:99999", "https://*"}) {
    EXPECT_FALSE(shell::OriginAllowList::from_patterns({bad})) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// The shell under a display

// The shell tests draw on an X server of the test program's own, never on one shared with other
// programs: a shared server regenerates when its last client leaves, and a shell that connects
// meanwhile cannot open the display. Xvfb picks the display number itself; two servers starting
// at once may pick the same one, and the one that loses exits without naming it, so it is
// started again. The server never regenerates and is stopped as the program ends. A program
// started by a test (the second launch below) inherits the display.
constexpr const char* kOwnDisplayEnv = "CORVANE_SHELL_TEST_OWN_DISPLAY";

class OwnDisplay {
 public:
  OwnDisplay() {
    if (const char* inherited = std::getenv(kOwnDisplayEnv)) {
      name_ = inherited;
      return;
    }
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) start();
    if (name_.empty()) return;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::setenv(kOwnDisplayEnv, name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~OwnDisplay() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  void start() {
    int numbered[2];
    if (::pipe(numbered) != 0) return;
    const std::string fd = std::to_string(numbered[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(numbered[0]);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
      }
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(numbered[1]);
    std::string number;
    char c = 0;
    while (pid > 0 && ::read(numbered[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(numbered[0]);
    if (pid <= 0) return;
    if (number.empty()) {
      int status = 0;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      return;
    }
    server_ = pid;
    name_ = ":" + number;
  }

  pid_t server_ = -1;
  std::string name_;
};

// A shell builder on the program's own display; a display that could not be started fails the
// test here rather than as the shell's "cannot open a display".
shell::Builder shell_on_own_display() {
  static OwnDisplay display;
  EXPECT_FALSE(display.name().empty()) << "Xvfb did not start";
  return shell::Builder("com.quentra.corvane.test");
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-shell-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

struct TempDir {
  std::filesystem::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Serves `html` at "<scheme>://localhost/index.html" and stores what the page POSTs to
// "/report"; the report ends the run.
struct PageServer {
  std::string html;
  std::mutex mutex;
  std::string report;

  shell::SchemeHandler handler() {
    return [this](const shell::AppHandle& app, shell::SchemeRequest request,
                  shell::SchemeResponder responder) {
      if (request.path == "/report") {
        {
          std::lock_guard lock(mutex);
          report = request.body;
        }
        responder.respond({200, {{"Content-Type", "text/plain"}}, "ok"});
        app.exit(0);
        return;
      }
      if (request.path == "/index.html") {
        responder.respond({200, {{"Content-Type", "text/html"}}, html});
        return;
      }
      responder.respond({404, {{"Content-Type", "text/plain"}}, "not found"});
    };
  }

  nlohmann::json report_json() {
    std::lock_guard lock(mutex);
    return report.empty() ? nlohmann::json() : nlohmann::json::parse(report);
  }
};

// Every run ends by itself: a hung page or bridge fails the test instead of hanging it.
void exit_after(const shell::AppHandle& app, std::chrono::seconds limit) {
  std::thread([app, limit] {
    std::this_thread::sleep_for(limit);
    app.exit(124);
  }).detach();
}

constexpr const char* kBridgePage = R"HTML(<!doctype html><html><body><script>
const ipc = window.__CORVANE_IPC__;
const out = {};
async function attempt(key, name, args) {
  try { out[key] = { ok: await ipc.invoke(name, args) }; }
  catch (e) { out[key] = { error: e }; }
}
(async () => {
  const gotEvent = new Promise((resolve) => {
    const stop = ipc.listen('test-event', (event) => { stop(); resolve(event.payload); });
  });
  await attempt('echo', 'echo', { textValue: 'hi', count: 2 });
  await attempt('unknown', 'no_such_command', {});
  await attempt('later', 'answer_later', {});
  await attempt('dropped', 'drop_responder', {});
  await attempt('twice', 'answer_twice', {});
  await attempt('bad_args', 'echo', [1, 2]);
  await attempt('emit', 'emit_event', {});
  out.event = await Promise.race([gotEvent,
      new Promise((resolve) => setTimeout(() => resolve('no event'), 3000))]);
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

void answer_test_commands(shell::Invocation invocation, std::vector<std::string>& seen) {
  seen.push_back(invocation.command);
  const auto& name = invocation.command;
  if (name == "echo") {
    nlohmann::json answer = {{"args", nlohmann::json::parse(invocation.args_json)},
                             {"origin", invocation.origin},
                             {"window", invocation.window.label()}};
    invocation.responder.resolve(answer.dump());
  } else if (name == "answer_later") {
    std::thread([responder = invocation.responder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      responder.resolve("\"from another thread\"");
    }).detach();
  } else if (name == "drop_responder") {
    // Goes out of scope unanswered.
  } else if (name == "answer_twice") {
    invocation.responder.resolve("1");
    invocation.responder.resolve("2");
    invocation.responder.reject("\"late\"");
  } else if (name == "emit_event") {
    invocation.responder.resolve("null");
  } else {
    invocation.responder.reject(nlohmann::json("Command " + name + " not found").dump());
  }
}

TEST(ShellBridge, page_commands_are_answered_once_through_the_bridge_and_events_reach_the_page) {
  TempDir data;
  PageServer page;
  page.html = kBridgePage;
  std::vector<std::string> seen;
  std::optional<shell::AppHandle> app_handle;

  auto built = shell_on_own_display()
                   .data_dir(data.path)
                   .allowed_origins({"corvane-app://localhost/*"})
                   .window({"main", "Corvane", 640, 480, "corvane-app://localhost/index.html"})
                   .uri_scheme("corvane-app", page.handler())
                   .on_setup([](const shell::AppHandle& app) { exit_after(app, std::chrono::seconds(30)); })
                   .on_command([&](shell::Invocation invocation) {
                     if (invocation.command == "emit_event") {
                       std::thread([app = *app_handle] {
                         EXPECT_TRUE(app.emit("test-event", R"({"n":7})"));
                       }).detach();
                     }
                     answer_test_commands(std::move(invocation), seen);
                   })
                   .build();
  ASSERT_TRUE(built) << built.error().message;
  app_handle = built->handle();
  ASSERT_EQ(built->run(), 0) << "the page never reported";

  const auto out = page.report_json();
  EXPECT_EQ(out["echo"]["ok"]["args"], (nlohmann::json{{"textValue", "hi"}, {"count", 2}}));
  EXPECT_EQ(out["echo"]["ok"]["origin"], "corvane-app://localhost");
  EXPECT_EQ(out["echo"]["ok"]["window"], "main");
  EXPECT_EQ(out["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(out["later"]["ok"], "from another thread");
  EXPECT_EQ(out["dropped"]["error"], "command dropped without an answer");
  EXPECT_EQ(out["twice"]["ok"], 1);
  EXPECT_THAT(out["bad_args"]["error"].get<std::string>(), HasSubstr("invalid args"));
  EXPECT_EQ(out["event"], (nlohmann::json{{"n", 7}}));
  // The malformed call never reached the handler.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "echo"), 1);
}

constexpr const char* kOutsiderPage = R"HTML(<!doctype html><html><body><script>
const ipc = window.__CORVANE_IPC__;
const out = { event: 'none' };
ipc.listen('test-event', () => { out.event = 'received'; });
(async () => {
  try { out.invoke = { ok: await ipc.invoke('echo', { textValue: 'x' }) }; }
  catch (e) { out.invoke = { error: e }; }
  // Straight to the native handler, bypassing the shim: it is not reachable from the page.
  out.direct = typeof (window.webkit && window.webkit.messageHandlers &&
                       window.webkit.messageHandlers.corvaneIpc);
  await ipc.invoke('echo', {}).catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 500));
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

TEST(ShellBridge, pages_from_origins_outside_the_allow_list_cannot_invoke_or_listen) {
  TempDir data;
  PageServer page;
  page.html = kOutsiderPage;
  std::atomic<int> handled{0};

  auto built = shell_on_own_display()
                   .data_dir(data.path)
                   .allowed_origins({"corvane-app://localhost/*", "http://corvane-app.localhost"})
                   .window({"main", "Corvane", 640, 480, "corvane-lookalike://localhost/index.html"})
                   .uri_scheme("corvane-lookalike", page.handler())
                   .on_setup([](const shell::AppHandle& app) {
                     exit_after(app, std::chrono::seconds(30));
                     // Repeated so that one lands after the page has started listening.
                     std::thread([app] {
                       for (int i = 0; i < 20; ++i) {
                         (void)app.emit("test-event", "{}");
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                       }
                     }).detach();
                   })
                   .on_command([&](shell::Invocation invocation) {
                     ++handled;
                     invocation.responder.resolve("null");
                   })
                   .build();
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->run(), 0) << "the page never reported";

  const auto out = page.report_json();
  EXPECT_EQ(out["invoke"]["error"], "Command echo not allowed by ACL");
  EXPECT_EQ(out["direct"], "undefined");
  EXPECT_EQ(out["event"], "none");
  EXPECT_EQ(handled.load(), 0);
}

// A port on loopback that nobody listens on: connecting to it is refused at once.
std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ShellPageLoad, a_failed_load_and_the_error_page_shown_for_it_are_marked_failed_and_the_next_page_is_not) {
  TempDir data;
  PageServer page;
  page.html = "<!doctype html><html><head><title>next</title></head><body>next</body></html>";
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const std::string next = "corvane-app://localhost/index.html";
  struct Seen {
    shell::PageLoadPhase phase;
    std::string url;
    bool failed;
  };
  std::vector<Seen> seen;

  auto built = shell_on_own_display()
                   .data_dir(data.path)
                   .allowed_origins({"corvane-app://localhost/*"})
                   .window({"main", "Corvane", 640, 480, refused})
                   .uri_scheme("corvane-app", page.handler())
                   .on_setup([](const shell::AppHandle& app) { exit_after(app, std::chrono::seconds(30)); })
                   .on_page_load([&](const shell::Window& window, const shell::PageLoadEvent& event) {
                     seen.push_back({event.phase, event.url, event.failed});
                     if (event.phase != shell::PageLoadPhase::Finished) return;
                     if (event.url == refused) (void)window.navigate(next);
                     if (event.url == next) {
                       if (const auto app = window.app()) app->exit(0);
                     }
                   })
                   .build();
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->run(), 0) << "the next page never finished loading";

  using shell::PageLoadPhase;
  // WebKit's error page loads under the refused URL, just as the page itself would have.
  const std::vector<Seen> expected = {{PageLoadPhase::Started, refused, false},
                                      {PageLoadPhase::Finished, "", true},
                                      {PageLoadPhase::Started, refused, true},
                                      {PageLoadPhase::Finished, refused, true},
                                      {PageLoadPhase::Started, next, false},
                                      {PageLoadPhase::Finished, next, false}};
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].phase, expected[i].phase);
    // The URL the failed load finishes under is the view's previous one, here none.
    if (i != 1) {
      EXPECT_EQ(seen[i].url, expected[i].url);
    }
    EXPECT_EQ(seen[i].failed, expected[i].failed);
  }
}

// Reports which document-start scripts ran in it, to its own scheme's /report.
constexpr const char* kMarksPage = R"HTML(<!doctype html><html><body><script>
fetch('/report', { method: 'POST', body: JSON.stringify({
  builder: typeof window.__BUILDER_MARK__, window: typeof window.__WINDOW_MARK__,
  leaked_binding: typeof stayInside }) })
  .then(function () { if (location.protocol === 'corvane-app:') location.href = 'corvane-lookalike://localhost/index.html'; });
</script></body></html>)HTML";

// The shell's document-start scripts carry what only its own pages may see (a machine id, a
// transport token): a page of any other origin the view is sent to runs none of them.
TEST(ShellWindow, document_start_scripts_run_only_in_pages_of_their_origins) {
  TempDir data;
  std::mutex mutex;
  std::map<std::string, nlohmann::json> reports;
  const auto marks_handler = [&](std::string scheme, bool last) -> shell::SchemeHandler {
    return [&, scheme, last](const shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
      if (request.path == "/report") {
        {
          std::lock_guard lock(mutex);
          reports[scheme] = nlohmann::json::parse(request.body, nullptr, false);
        }
        responder.respond({200, {{"Content-Type", "text/plain"}}, "ok"});
        if (last) app.exit(0);
        return;
      }
      responder.respond({200, {{"Content-Type", "text/html"}}, kMarksPage});
    };
  };
  auto built = shell_on_own_display()
                   .data_dir(data.path)
                   .allowed_origins({"corvane-app://localhost/*"})
                   .window({"main", "Corvane", 640, 480, ""})
                   .uri_scheme("corvane-app", marks_handler("corvane-app", false))
                   .uri_scheme("corvane-lookalike", marks_handler("corvane-lookalike", true))
                   .document_start_script("window.__BUILDER_MARK__ = 1; const stayInside = 1;")
                   .document_start_origins({"corvane-app://localhost"})
                   .on_setup([](const shell::AppHandle& app) {
                     exit_after(app, std::chrono::seconds(30));
                     const auto window = app.get_window("main");
                     ASSERT_TRUE(window);
                     EXPECT_TRUE(window->add_document_start_script("window.__WINDOW_MARK__ = 1;"));
                     EXPECT_TRUE(window->navigate("corvane-app://localhost/index.html"));
                   })
                   .build();
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->run(), 0) << "the pages never reported";

  std::lock_guard lock(mutex);
  EXPECT_EQ(reports["corvane-app"],
            (nlohmann::json{{"builder", "number"}, {"window", "number"}, {"leaked_binding", "undefined"}}));
  EXPECT_EQ(reports["corvane-lookalike"],
            (nlohmann::json{{"builder", "undefined"}, {"window", "undefined"}, {"leaked_binding", "undefined"}}));
}

TEST(ShellEmit, refuses_a_payload_that_is_not_json) {
  TempDir data;
  auto built = shell_on_own_display().data_dir(data.path).build();
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_FALSE(built->handle().emit("test-event", "{not json"));
  EXPECT_FALSE(built->handle().emit("", "{}"));
}

// ---------------------------------------------------------------------------------------------
// Managed state

struct Counter {
  int value = 0;
};

TEST(ShellState, keeps_the_first_registration_of_a_type) {
  TempDir data;
  auto built = shell_on_own_display().data_dir(data.path).build();
  ASSERT_TRUE(built) << built.error().message;
  auto app = built->handle();
  EXPECT_EQ(app.state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(app.state<Counter>(), first);
  EXPECT_EQ(app.state<std::string>(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Windows

TEST(ShellWindow, close_requests_can_be_prevented_and_only_main_geometry_is_remembered) {
  TempDir data;
  std::vector<std::string> events;
  bool keep_open = true;
  std::optional<bool> visible_after_refused_close;
  auto main_resizes = std::make_shared<std::atomic<int>>(0);

  auto built =
      shell_on_own_display()
          .data_dir(data.path)
          .remember_main_window_state()
          .window({"main", "Corvane", 500, 400, ""})
          .window({"other", "Other", 300, 200, ""})
          .on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
            if (event.kind == shell::WindowEventKind::Resized && window.label() == "main") {
              ++*main_resizes;
            } else if (event.kind == shell::WindowEventKind::CloseRequested) {
              events.push_back("close " + window.label());
              if (keep_open) event.prevent_close();
            } else if (event.kind == shell::WindowEventKind::Destroyed) {
              events.push_back("destroyed " + window.label());
            }
          })
          .on_setup([&](const shell::AppHandle& app) {
            exit_after(app, std::chrono::seconds(20));
            auto main = app.get_window("main");
            ASSERT_TRUE(main);
            ASSERT_TRUE(main->set_geometry({10, 20, 520, 410, false}));
            ASSERT_TRUE(main->close());
            visible_after_refused_close = main->is_visible().value_or(false);
            keep_open = false;
            ASSERT_TRUE(app.get_window("other")->close());
            EXPECT_FALSE(app.get_window("other"));
            // From another thread, as background tasks do, once the new size has settled
            // (under load the X server can take a while to confirm it).
            std::thread([app, main_resizes] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (std::chrono::steady_clock::now() < deadline) {
                const auto window = app.get_window("main");
                const auto now = window ? window->geometry() : corvane::Result<shell::WindowGeometry>(corvane::Error("gone"));
                if (*main_resizes > 0 && now && now->width == 520 && now->height == 410) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              (void)app.get_window("main")->close();
            }).detach();
          })
          .build();
  ASSERT_TRUE(built) << built.error().message;
  // The last window going ends the loop with status 0.
  ASSERT_EQ(built->run(), 0);

  EXPECT_EQ(visible_after_refused_close, std::optional<bool>(true));
  EXPECT_THAT(events, ::testing::ElementsAre("close main", "close other", "destroyed other",
                                             "close main", "destroyed main"));
  auto saved = corvane::fs::read_file(data.path / "window-state.json");
  ASSERT_TRUE(saved) << saved.error().message;
  const auto state = nlohmann::json::parse(*saved);
  EXPECT_TRUE(state.contains("main"));
  EXPECT_FALSE(state.contains("other"));
  EXPECT_EQ(state["main"]["width"], 520);
  EXPECT_EQ(state["main"]["height"], 410);
}

TEST(ShellWindow, restores_remembered_geometry_for_main_only) {
  TempDir data;
  ASSERT_TRUE(corvane::fs::write_file_atomic(
      data.path / "window-state.json",
      R"({"main":{"x":30,"y":40,"width":700,"height":500,"maximized":false},)"
      R"("other":{"x":1,"y":2,"width":900,"height":900,"maximized":false}})"));
  std::optional<shell::WindowGeometry> main_geometry;
  std::optional<shell::WindowGeometry> other_geometry;
  auto built = shell_on_own_display()
                   .data_dir(data.path)
                   .remember_main_window_state()
                   .window({"main", "Corvane", 500, 400, ""})
                   .window({"other", "Other", 300, 200, ""})
                   .on_setup([&](const shell::AppHandle& app) {
                     main_geometry = app.get_window("main")->geometry().value_or(shell::WindowGeometry{});
                     other_geometry = app.get_window("other")->geometry().value_or(shell::WindowGeometry{});
                     app.exit(0);
                   })
                   .build();
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->run(), 0);
  ASSERT_TRUE(main_geometry && other_geometry);
  EXPECT_EQ(main_geometry->width, 700);
  EXPECT_EQ(main_geometry->height, 500);
  EXPECT_EQ(other_geometry->width, 300);
  EXPECT_EQ(other_geometry->height, 200);
}

TEST(ShellWindow, a_window_answers_its_own_app_until_the_shell_is_gone) {
  TempDir data;
  const auto counter = std::make_shared<Counter>(Counter{7});
  std::optional<shell::Window> main;
  std::shared_ptr<Counter> seen_through_window;
  {
    auto built = shell_on_own_display()
                     .data_dir(data.path)
                     .window({"main", "Corvane", 300, 200, ""})
                     .on_setup([&](const shell::AppHandle& app) {
                       ASSERT_TRUE(app.manage(counter));
                       main = app.get_window("main");
                       ASSERT_TRUE(main);
                       const auto owner = main->app();
                       ASSERT_TRUE(owner);
                       seen_through_window = owner->state<Counter>();
                       app.exit(0);
                     })
                     .build();
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_EQ(built->run(), 0);
  }
  EXPECT_EQ(seen_through_window, counter);
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->app());
}

TEST(ShellState, a_weak_handle_reaches_the_app_only_while_it_lives_and_keeps_none_alive) {
  TempDir data;
  std::weak_ptr<Counter> state_of_app;
  shell::WeakAppHandle weak;
  {
    auto built = shell_on_own_display().data_dir(data.path).build();
    ASSERT_TRUE(built) << built.error().message;
    const auto counter = std::make_shared<Counter>(Counter{3});
    ASSERT_TRUE(built->handle().manage(counter));
    state_of_app = counter;
    weak = shell::WeakAppHandle(built->handle());
    const auto app = weak.lock();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->state<Counter>(), counter);
  }
  EXPECT_FALSE(weak.lock());
  EXPECT_TRUE(state_of_app.expired());
}

// ---------------------------------------------------------------------------------------------
// Tray and notifications

TEST(ShellDesktop, tray_and_notifications_quietly_do_nothing_without_a_session_bus) {
  TempDir data;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto built = shell_on_own_display().data_dir(data.path).build();
  ASSERT_TRUE(built) << built.error().message;
  auto app = built->handle();
  shell::TrayConfig tray;
  shell::MenuItem quit;
  quit.id = "quit";
  quit.label = "Quit";
  tray.menu.items.push_back(quit);
  EXPECT_FALSE(app.set_tray(tray));
  EXPECT_FALSE(app.notify("Corvane", "hello"));
}

// ---------------------------------------------------------------------------------------------
// Single instance

constexpr const char* kSecondLaunchDirEnv = "CORVANE_SHELL_TEST_SECOND_LAUNCH_DIR";

// Run only as the child of the hand-off test below.
TEST(ShellSingleInstance, DISABLED_second_launch_child) {
  const char* dir = std::getenv(kSecondLaunchDirEnv);
  ASSERT_NE(dir, nullptr);
  auto built = shell_on_own_display()
                   .data_dir(dir)
                   .single_instance([](const shell::AppHandle&, std::vector<std::string>, std::string) {})
                   .launch_args({"--from-second", "corvane://open?x=1"})
                   .build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, shell::kHandedOverCode);
}

// Run only as the child of the take-over test below.
TEST(ShellSingleInstance, DISABLED_take_over_child) {
  const char* dir = std::getenv(kSecondLaunchDirEnv);
  ASSERT_NE(dir, nullptr);
  auto built = shell_on_own_display()
                   .data_dir(dir)
                   .single_instance([](const shell::AppHandle&, std::vector<std::string>, std::string) {})
                   .build();
  ASSERT_TRUE(built) << "did not take over from the exiting instance: " << built.error().message;
}

// A sharded run's split would leave a child's one test to another shard.
void drop_test_shard_split() {
  ::unsetenv("GTEST_SHARD_INDEX");
  ::unsetenv("GTEST_TOTAL_SHARDS");
}

pid_t start_second_launch(const std::string& dir, const char* filter) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kSecondLaunchDirEnv, dir.c_str(), 1);
    drop_test_shard_split();
    ::execl(CORVANE_PLATFORM_TESTS_BINARY, CORVANE_PLATFORM_TESTS_BINARY, "--gtest_also_run_disabled_tests", filter,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(ShellSingleInstance, a_launch_whose_hand_off_ends_the_running_instance_takes_over) {
  TempDir temp;
  const std::string dir = (temp.path / "data").string();
  auto built = shell_on_own_display()
                   .data_dir(dir)
                   .single_instance([](const shell::AppHandle& app, std::vector<std::string>, std::string) {
                     app.exit(0);
                   })
                   .build();
  ASSERT_TRUE(built) << built.error().message;
  const pid_t child = start_second_launch(dir, "--gtest_filter=ShellSingleInstance.DISABLED_take_over_child");
  ASSERT_EQ(built->run(), 0) << "no hand-off arrived";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ShellSingleInstance, second_launch_hands_its_arguments_to_the_running_instance) {
  TempDir temp;
  // Deeper than a Unix socket path may be.
  struct {
    std::filesystem::path path;
  } data{temp.path / std::string(120, 'd')};
  std::vector<std::string> received;
  std::string received_cwd;
  int child_status = -1;

  auto built =
      shell_on_own_display()
          .data_dir(data.path)
          .single_instance([&](const shell::AppHandle& app, std::vector<std::string> args,
                               std::string cwd) {
            received = std::move(args);
            received_cwd = std::move(cwd);
            // Ended after the hand-off was answered: an instance ending inside its handler
            // makes the launch take over instead.
            std::thread([app] {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              app.exit(0);
            }).detach();
          })
          .on_setup([&](const shell::AppHandle& app) {
            exit_after(app, std::chrono::seconds(20));
            std::thread([&child_status, dir = data.path.string()] {
              const pid_t pid = ::fork();
              if (pid == 0) {
                ::setenv(kSecondLaunchDirEnv, dir.c_str(), 1);
                drop_test_shard_split();
                ::execl(CORVANE_PLATFORM_TESTS_BINARY, CORVANE_PLATFORM_TESTS_BINARY,
                        "--gtest_also_run_disabled_tests",
                        "--gtest_filter=ShellSingleInstance.DISABLED_second_launch_child",
                        static_cast<char*>(nullptr));
                ::_exit(127);
              }
              int status = 0;
              ::waitpid(pid, &status, 0);
              child_status = status;
            }).detach();
          })
          .build();
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->run(), 0) << "no hand-off arrived";

  EXPECT_EQ(received, (std::vector<std::string>{"--from-second", "corvane://open?x=1"}));
  EXPECT_EQ(received_cwd, std::filesystem::current_path().string());
  // The child may still be finishing its report when the loop ends.
  for (int i = 0; i < 100 && child_status == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
}

}  // namespace
