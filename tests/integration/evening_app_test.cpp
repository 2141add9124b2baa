// A listening evening, from the test page in the real window: the real corvane-connector in a
// network namespace of its own, two fake renderers found by its discovery (one plain UPnP that
// takes SetNext, one OpenHome that refuses it) and a library of 200 generated files in 20
// albums. A driver script clicks the page's buttons and reads its screen; each step's report
// (screen text, the page's marks) is checked against what the renderers logged. The driver
// asks the test to kill renderer A while it plays and to start it again.
//
// With CORVANE_EVENING_FIGURES set to a file, the run keeps the app's own timers and appends its
// timings there (one JSON line; bench/evening/run.sh takes medians over several runs).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_renderer_process.hpp"
#include "ipc/ipc_client.hpp"
#include "service_control/daemon.hpp"
#include "service_control/instance_liveness.hpp"
#include "transport/transport_monitor.hpp"
#include "corvane-local/db/lock_liveness.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "discovery/keepalive_supervision.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::FakeRendererProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::ChildProcess;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Album 01's first three tracks are long enough to seek, switch and group in (the second plays
// on past the early-end gate's 8 s after the switch at its sixth second); every other track is
// short.
constexpr double kFirstAlbumSeconds[] = {70, 16, 15};
constexpr int kAlbums = 20;
constexpr int kFiles = 200;
// Files added before the folder is renamed away during a rescan, as a new album each attempt.
constexpr int kExtraFiles = 300;
constexpr int kGrowAttempts = 3;

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// An ID3v2.3 tag with text frames, as DSF files carry at their metadata offset.
std::string id3_tag(const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, text] : frames) {
    const std::uint32_t size = static_cast<std::uint32_t>(text.size() + 1);
    body += id;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((size >> shift) & 0xff));
    body += std::string(2, '\0') + std::string(1, '\0') + text;
  }
  std::string tag = "ID3";
  tag += std::string{3, 0, 0};
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((size >> shift) & 0x7f));
  return tag + body;
}

bool write_tagged_dsf(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& frames) {
  auto bytes = corvane::fixtures::dsf_bytes({.seconds = 2.0});
  const std::uint64_t metadata_at = bytes.size();
  const std::string tag = id3_tag(frames);
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  const auto put = [&](std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(12, bytes.size());
  put(20, metadata_at);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// 200 files in 20 albums: FLAC for albums 1-10, MP3 for 11-19 (albums 1-9 of 11 tracks, the
// others of 10), and album 20 a single DSF (a DSD edition is an album of its own); a folder cover
// for every odd album.
int tracks_in_album(int album) { return album <= 9 ? 11 : album < kAlbums ? 10 : 1; }

bool make_library(const fs::path& music) {
  struct Job {
    fs::path path;
    corvane::fixtures::AudioSpec spec;
  };
  std::vector<Job> jobs;
  for (int album = 1; album <= kAlbums; ++album) {
    const std::string name = "Album " + two_digits(album);
    const fs::path folder = music / ("Artist " + two_digits(album)) / name;
    fs::create_directories(folder);
    if (album % 2 == 1 &&
        !corvane::fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "color=c=0x" + std::to_string(100000 + album * 1111) + ":s=320x320", "-frames:v",
                                         "1", (folder / "cover.jpg").string()})) {
      return false;
    }
    for (int track = 1; track <= tracks_in_album(album); ++track) {
      const std::vector<std::pair<std::string, std::string>> tags = {
          {"title", "Song " + two_digits(album) + "-" + two_digits(track)},
          {"artist", "Artist " + two_digits(album)},
          {"album_artist", "Artist " + two_digits(album)},
          {"album", name},
          {"track", std::to_string(track)}};
      if (album == kAlbums) {
        if (!write_tagged_dsf(folder / "01 Song.dsf", {{"TIT2", tags[0].second},
                                                       {"TPE1", tags[1].second},
                                                       {"TPE2", tags[2].second},
                                                       {"TALB", name},
                                                       {"TRCK", "1"}})) {
          return false;
        }
        continue;
      }
      Job job;
      const bool flac = album <= 10;
      job.path = folder / (two_digits(track) + " Song." + (flac ? "flac" : "mp3"));
      job.spec.format = flac ? corvane::fixtures::AudioFormat::flac : corvane::fixtures::AudioFormat::mp3;
      job.spec.seconds = album == 1 && track <= 3 ? kFirstAlbumSeconds[track - 1] : 2.0;
      job.spec.frequency = 220 + 20 * static_cast<std::uint32_t>(track);
      job.spec.tags = tags;
      jobs.push_back(std::move(job));
    }
  }
  // Four encoders at a time.
  std::vector<std::future<bool>> running;
  bool ok = true;
  for (const auto& job : jobs) {
    running.push_back(std::async(std::launch::async,
                                 [&job] { return corvane::fixtures::make_audio_file(job.path, job.spec); }));
    if (running.size() == 4) {
      for (auto& done : running) ok = done.get() && ok;
      running.clear();
    }
  }
  for (auto& done : running) ok = done.get() && ok;
  return ok;
}

// The generated library is made once per build tree and kept there, under a name carrying
// the generator's version (raise it with any change to make_library); each test works on a
// copy of its own, as the evening renames and grows its folder. A lock file lets one test
// generate while another waits for it.
constexpr int kLibraryVersion = 2;

bool copy_of_library(const fs::path& music) {
  const fs::path cache = fs::path(CORVANE_EVENING_LIBRARY_CACHE) / ("v" + std::to_string(kLibraryVersion));
  std::error_code failed;
  fs::create_directories(cache, failed);
  if (failed) return false;
  const int lock = ::open((cache / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (::flock(lock, LOCK_EX) != 0) return false;
  if (!fs::exists(cache / "complete")) {
    fs::remove_all(cache / "music", failed);
    if (!make_library(cache / "music")) return false;
    std::ofstream(cache / "complete") << kLibraryVersion << "\n";
  }
  fs::copy(cache / "music", music, fs::copy_options::recursive, failed);
  return !failed;
}

// Clicks through the evening on the test page and reports each step to `report` as
// "/stepN?r=<json>"; the page's screen goes to "/screen" every two seconds. "/ask-kill" and
// "/ask-restart" ask the test to kill renderer A and to start it again, "/ask-grow" to add files
// to the library, "/ask-rename" to rename the library folder away, "/ask-app-kill" to SIGKILL
// the app. `boot` is the app's start: the
// first runs the evening up to the quit, the second checks what the restart offers and has the
// app killed during an edit, the third reads the catalogue back; 0 starts the background
// service first and runs the folder, its scan and a play beside it.
std::string driver_script(const std::string& report, const std::string& music, int boot) {
  const std::string body = boot == 0 ? R"JS(
(async function () {
  // 9. The background service installed and running; then the folder, its scan, the wall and a
  // play on A as in steps 2 and 3.
  const IPC = window.__CORVANE_IPC__;
  let installed = null, status = null;
  try { await IPC.invoke('install_daemon', {}); installed = true; } catch (e) { installed = String(e); }
  for (let i = 0; i < 60 && !(status && status.running); i++) {
    try { status = await IPC.invoke('get_daemon_status', {}); } catch (e) { status = { error: String(e) }; }
    if (!(status && status.running)) await sleep(500);
  }
  await waitFor(function () { return !!idOf(A); }, 40000);
  document.getElementById('source-path').value = MUSIC;
  click('add-source');
  await waitFor(function () { return P.scan && P.scan.terminal && P.scan.answered && P.albums.length >= 20; }, 150000);
  // The scan answers at its terminal event; the covers reach the wall with the catalogue change
  // after its clean-up, so wait for the wall that shows the ten folder covers.
  await waitFor(function () { return P.covers.expected >= 10 && P.covers.loaded + P.covers.failed >= P.covers.expected; }, 90000);
  const wall = { albums: P.albums.length, covers: P.covers, terminal: P.scan && P.scan.terminal,
                 proxyPort: P.proxyPort };
  wall.coverHashes = P.albums.filter(function (a) { return a.folder_cover_hash; })
                             .map(function (a) { return a.folder_cover_hash; });
  const first = P.albums.find(function (a) { return a.title === 'Album 01'; });
  if (first) {
    await openCard(first.id);
    choose('renderer', A);
    const clicked = Date.now();
    click('play-album');
    await waitFor(function () { return marked('playing', clicked).length > 0 && P.position >= 2; }, 30000);
    wall.clicked = clicked;
  }
  let after = null;
  try { after = await IPC.invoke('get_daemon_status', {}); } catch (e) { after = { error: String(e) }; }
  await report('service', { installed: installed, status: status, after: after, wall: wall, line: now() });
})();)JS" : boot == 1 ? R"JS(
(async function () {
  // 1. Both renderers on the page.
  const seen = await waitFor(function () { return screen().includes(A) && screen().includes(B); }, 40000);
  await report(1, { seen: seen, pageMs: Date.now() - performance.timeOrigin,
                    renderers: P.renderers.map(function (r) { return { name: r.name, setNext: r.avt_supports_set_next }; }) });
  if (!seen) return;

  // 2. Add the folder; the scan runs to its terminal event; the wall fills.
  document.getElementById('source-path').value = MUSIC;
  click('add-source');
  await waitFor(function () { return P.scan && P.scan.terminal && P.scan.answered && P.albums.length >= 20; }, 150000);
  // The scan answers at its terminal event; the covers reach the wall with the catalogue change
  // after its clean-up, so wait for the wall that shows the ten folder covers.
  await waitFor(function () { return P.covers.expected >= 10 && P.covers.loaded + P.covers.failed >= P.covers.expected; }, 90000);
  await report(2, { scan: P.scan && { started: P.scan.started, events: P.scan.events, terminal: P.scan.terminal,
                                      answered: P.scan.answered },
                    albums: P.albums.map(function (a) { return a.title; }),
                    cards: document.querySelectorAll('#albums .album').length, covers: P.covers });
  const first = P.albums.find(function (a) { return a.title === 'Album 01'; });
  if (!first) return;

  // 3. Album 01 from track 1 on A; seek to 1:00, pause, resume, volume 30.
  document.querySelector('[data-album-id="' + first.id + '"]').click();
  await waitFor(function () { return P.tracks.length >= 3; }, 15000);
  choose('renderer', A);
  const clicked = Date.now();
  click('play-album');
  await waitFor(function () { return marked('playing', clicked).length > 0; }, 20000);
  const playing = marked('playing', clicked)[0];
  await waitFor(function () { return P.position >= 2; }, 15000);
  const lines = [now()];
  await sleep(2200);
  lines.push(now());
  document.getElementById('seek-to').value = '1:00';
  const sought = Date.now();
  click('seek');
  await waitFor(function () { return P.position >= 60; }, 15000);
  const afterSeek = P.position;
  click('pause');
  await waitFor(function () { return P.state === 'PAUSED_PLAYBACK'; }, 10000);
  const paused = { state: P.state, position: P.position, line: now() };
  await sleep(3000);
  paused.later = now();
  const resumedAt = Date.now();
  click('resume');
  await waitFor(function () { return P.positions.some(function (p) { return p.t > resumedAt + 300; }); }, 15000);
  const heard = P.positions.find(function (p) { return p.t > resumedAt + 300; });
  const resumed = { at: resumedAt, heard: heard || null, state: P.state };
  document.getElementById('volume').value = '30';
  click('set-volume');
  await sleep(800);
  await report(3, { clicked: clicked, playing: playing, lines: lines, sought: sought, afterSeek: afterSeek,
                    paused: paused, resumed: resumed, positions: P.positions });

  // 4. Track 1 ends; track 2 follows on the renderer by SetNext.
  await waitFor(function () { return P.index === 1 && P.state === 'PLAYING' && P.position >= 2; }, 40000);
  await report(4, { index: P.index, line: now() });

  // 5. Move to B at the current position.
  await waitFor(function () { return P.position >= 6; }, 15000);
  choose('renderer', B);
  const switched = Date.now();
  const from = P.position;
  click('switch');
  await waitFor(function () { return P.rendererId === idOf(B) && P.state === 'PLAYING' && P.position >= from; }, 20000);
  await report(5, { switched: switched, from: from, position: P.position, index: P.index, line: now() });

  // 4b. Track 2 ends on B, which refuses SetNext: the page plays track 3 itself.
  await waitFor(function () { return P.index === 2 && P.state === 'PLAYING' && P.position >= 1; }, 45000);
  await report('4b', { index: P.index, line: now() });

  // 6. A and B as a group, then stop the group.
  choose('partner', A);
  const grouped = Date.now();
  click('group');
  await waitFor(function () { return P.group && P.group.results; }, 45000);
  await sleep(4000);
  const status = document.getElementById('group-status').textContent;
  click('ungroup');
  await waitFor(function () { return !P.group; }, 15000);
  await sleep(1000);
  await report(6, { grouped: grouped, status: status, results: P.lastGroupResults || null, ungrouped: Date.now() });

  // Renderer A killed while it plays.
  choose('renderer', A);
  click('play-album');
  const replay = Date.now();
  await waitFor(function () { return marked('playing', replay).length > 0 && P.position >= 2; }, 20000);
  const killed = Date.now();
  await send('/ask-kill', {});
  let ended = 0, gone = 0;
  await waitFor(function () {
    if (!ended && P.state !== 'PLAYING' && P.state !== 'LOADING') ended = Date.now();
    if (!gone && !idOf(A)) gone = Date.now();
    return ended && gone;
  }, 150000);
  const afterKill = { state: P.state, line: now(), list: document.getElementById('renderers').innerText };
  const restarted = Date.now();
  await send('/ask-restart', {});
  const back = await waitFor(function () { return !!idOf(A); }, 60000);
  await report('kill', { killed: killed, ended: ended, gone: gone, afterKill: afterKill, restarted: restarted,
                         back: back ? Date.now() : 0 });

  // 7. Rename Album 03 from the page; a rescan of the folder keeps the new title and the id.
  const third = P.albums.find(function (a) { return a.title === 'Album 03'; });
  if (!third) return report(7, { missing: 'Album 03' });
  await openCard(third.id);
  const edited = Date.now();
  document.getElementById('edit-title').value = 'Album 03 (edited)';
  click('save-title');
  // The list as the page loaded it again after the edit's answer (a later reload of the list,
  // after a catalogue change, may have started before the edit).
  await waitFor(function () { return marked('edited-listed', edited).length > 0; }, 30000);
  const relisted = marked('edited-listed', edited);
  const afterEdit = relisted.length > 0 ? relisted[0].albums : albumList();
  const rescan = await rescanned(function () {});
  await report(7, { id: third.id, edit: P.lastEdit || null, afterEdit: afterEdit, scan: rescan, albums: albumList() });

  // Fault: the folder is renamed away while a rescan runs. A new album first, so that the
  // rescan has work enough to be caught in the middle; the test renames the folder once the
  // rescan is reading the new album's tags (the page's progress events may come in one burst at
  // the end). The app also verifies its sources on its own and walks a changed one: when such a
  // walk took the new album in first, the rescan has nothing to do and the folder stays, and
  // the next attempt brings another new album.
  const before = albumList();
  let away = null, attempt = 0;
  while (attempt < kGrowAttempts) {
    attempt++;
    await send('/ask-grow', { attempt: attempt });
    if (!(await listed(MUSIC, 'Artist ' + (20 + attempt)))) break;
    await send('/ask-rename', { attempt: attempt });
    away = await rescanned(function () {});
    if (away.reply && away.reply.files_new_or_changed > 0) break;
    // The rescan was refused while the app's own walk of the grown folder ran, and the folder
    // went during that walk, as it read the new album: that walk was the fault's scan.
    if (!away.reply && !(await present(MUSIC))) break;
  }
  await report('rename', { before: before, scan: away, attempts: attempt, albums: albumList() });
})();)JS" : boot == 2 ? R"JS(
(async function () {
  // 8. Started again while the catalogue is still held elsewhere: the first wall is the last
  // start's snapshot. Then, once the test let go, the live wall and the last session on A.
  await waitFor(function () { return !!P.firstAlbums; }, 60000);
  await report('8a', { first: P.firstAlbums, albums: albumList(),
                       provisional: P.albums.filter(function (a) { return a.provisional; }).length,
                       note: document.getElementById('albums-note').textContent });
  await waitFor(function () { return P.firstAlbums && P.restore && idOf(A) && P.albums.length >= 20 &&
                                      !P.albums.some(function (a) { return a.provisional; }); }, 60000);
  await report(8, { firstMs: P.firstAlbums ? P.firstAlbums.t - performance.timeOrigin : -1, first: P.firstAlbums,
                    restore: P.restore,
                    a: idOf(A), selected: document.getElementById('renderer').value,
                    offer: document.getElementById('last-session').textContent, albums: albumList() });
  // Fault: the app is killed while it saves an edit of Album 05.
  const fifth = P.albums.find(function (a) { return a.title === 'Album 05'; });
  if (!fifth) return;
  await openCard(fifth.id);
  document.getElementById('edit-title').value = 'Album 05 (edited)';
  await send('/ask-app-kill', { id: fifth.id });
  click('save-title');
})();)JS" : R"JS(
(async function () {
  await waitFor(function () { return P.albums.length >= 20 && !P.albums.some(function (a) { return a.provisional; }); },
                60000);
  await report(9, { albums: albumList() });
})();)JS";
  return R"JS((function () {
'use strict';
const REPORT = ')JS" + report + R"JS(';
const MUSIC = ')JS" + music + R"JS(';
const P = window.corvanePage;
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function waitFor(test, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) { if (test()) return true; await sleep(100); }
  return !!test();
}
function screen() { return document.body.innerText; }
function send(path, value) {
  const text = encodeURIComponent(JSON.stringify(value)).slice(0, 60000);
  return fetch(REPORT + path + '?r=' + text, { mode: 'no-cors' }).catch(function () {});
}
setInterval(function () { send('/screen', { screen: screen().slice(0, 3000) }); }, 2000);
function report(step, data) {
  return send('/step' + step, { data: data, screen: screen().slice(0, 3000), marks: P.marks, errors: P.errors });
}
function click(id) { document.getElementById(id).click(); }
function choose(select, name) {
  for (const option of document.getElementById(select).options) if (option.textContent === name) option.selected = true;
}
function idOf(name) { const r = P.renderers.find(function (r) { return r.name === name; }); return r ? r.id : null; }
function marked(what, since) { return P.marks.filter(function (m) { return m.what === what && m.t >= since; }); }
function now() { return document.getElementById('now').textContent; }
function albumList() { return P.albums.map(function (a) { return { id: a.id, title: a.title }; }); }
async function openCard(id) {
  document.querySelector('[data-album-id="' + id + '"]').click();
  await waitFor(function () { return P.albumId === id && P.tracks.length > 0; }, 15000);
}
// Whether the folder `path` is there now.
async function present(path) {
  try {
    await window.__CORVANE_IPC__.invoke('list_directory', { path: path });
    return true;
  } catch (e) {
    return false;
  }
}
// Whether the folder `path` comes to list an entry `name` within 20 s.
async function listed(path, name) {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    try {
      const entries = await window.__CORVANE_IPC__.invoke('list_directory', { path: path });
      if (JSON.stringify(entries).includes('"' + name + '"')) return true;
    } catch (e) { /* not there (yet) */ }
    await sleep(100);
  }
  return false;
}
// Clicks the folder's Rescan, calls `during` once the scan reports progress, and answers the
// scan's record once it ended and the wall was read again.
async function rescanned(during) {
  const clicked = Date.now();
  document.querySelector('#sources .rescan').click();
  await waitFor(function () { return P.scan && P.scan.started >= clicked && P.scan.events.length > 0; }, 20000);
  const asked = Date.now();
  await during();
  await waitFor(function () { return P.scan.terminal && P.scan.answered; }, 120000);
  await sleep(500);
  return { clicked: clicked, asked: asked, events: P.scan.events, terminal: P.scan.terminal, reply: P.scan.reply || null,
           answered: P.scan.answered };
}
const A = 'Living Room', B = 'Study';
const kGrowAttempts = )JS" + std::to_string(kGrowAttempts) + R"JS(;
)JS" + body + "\n})();\n";
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The title of the album `id` in a page's list of {id, title}; empty when it is not there.
std::string title_of(const json& albums, const std::string& id) {
  for (const auto& album : albums) {
    if (album.value("id", "") == id) return album.value("title", "");
  }
  return "";
}

std::string album_id_titled(const json& albums, const std::string& title) {
  for (const auto& album : albums) {
    if (album.value("title", "") == title) return album.value("id", "");
  }
  return "";
}

// The first file called `name` below `folder`; empty when there is none.
fs::path find_file(const fs::path& folder, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

// SQLite's integrity check of the catalogue under `folder`, read beside the running app.
std::string integrity_of(const fs::path& folder) {
  const fs::path catalogue = find_file(folder, "corvane-local.sqlite");
  if (catalogue.empty()) return "no catalogue under " + folder.string();
  auto db = corvane::sqlite::Database::open(catalogue.string(), corvane::sqlite::open_flags::kReadOnly);
  if (!db) return "cannot open: " + db.error().message;
  auto verdict = db->query_one<std::string>("PRAGMA integrity_check");
  return verdict ? *verdict : verdict.error().message;
}

std::int64_t int_at(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

// The events of `kind` a fake logged at or after `since` (wall clock ms).
std::vector<json> logged_since(const FakeRendererProcess& fake, const std::string& kind, std::int64_t since) {
  std::vector<json> found;
  for (auto& event : fake.events(kind)) {
    if (int_at(event, "unix_ms") >= since) found.push_back(std::move(event));
  }
  return found;
}

// The app's log lines that tell of a reload of its page.
std::string page_reloads(const std::string& log) {
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool reload = line.find("WebContent process terminated") != std::string::npos ||
                        line.find("[webview] reload") != std::string::npos;
    if (reload) lines += line + "\n";
  }
  return lines.empty() ? "none logged" : lines;
}

std::vector<std::string> action_names(const FakeRendererProcess& fake, std::int64_t since = 0) {
  std::vector<std::string> names;
  for (const auto& action : logged_since(fake, "action", since)) names.push_back(action.value("action", ""));
  return names;
}

// Whether `wanted` appear in `names` in this order (others may come between).
bool in_order(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& name : names) {
    if (next < wanted.size() && name == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// CPU seconds and peak resident size (kB) of a running process, from /proc.
std::pair<double, long> process_cost(pid_t pid) {
  const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  double cpu = 0;
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    // utime and stime are fields 14 and 15; the list starts at field 3.
    if (values.size() > 13) cpu = (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  long rss = 0;
  std::istringstream status(read_whole_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) rss = std::stol(line.substr(6));
  }
  return {cpu, rss};
}

// The file a bench run collects its timings in (CORVANE_EVENING_FIGURES); null in a test run.
const char* figures_file() {
  const char* file = std::getenv("CORVANE_EVENING_FIGURES");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

// Prints the run's timings and, in a bench run, adds them to its file as one JSON line.
void save_figures(const json& figures) {
  std::cout << "evening figures: " << figures.dump() << std::endl;
  if (const char* file = figures_file()) std::ofstream(file, std::ios::app) << figures.dump() << "\n";
}

// The app's transport poll, UPnP supervision interval and discovery's listening window. A test
// run shortens the poll no further than a second: positions come every second poll, and two
// samples less than a second apart may read the same whole second of RelTime. Supervision's
// probes come 4 s apart and discovery listens 1 s: supervision's three failed probes, each
// waiting out the two passes of a unicast search, still outlast the ten unanswered polls that
// end a killed renderer's playback, as they do in the product. A bench run times the product's
// own.
struct AppTimers {
  std::chrono::milliseconds transport_poll;
  std::chrono::milliseconds keepalive;
  std::chrono::milliseconds listen_window;
};

AppTimers app_timers() {
  if (figures_file()) {
    return {corvane::commands::kMonitorCycle, corvane::keepalive::kUpnpInterval,
            corvane::upnp::UnicastSearchTiming{}.answer_window};
  }
  return {1s, 4s, std::chrono::milliseconds(corvane::test_support::short_playback::kDiscoveryListenWindowMs)};
}

class Evening {
 public:
  explicit Evening(const fs::path& root) : app_(root) {
    const AppTimers timers = app_timers();
    app_.environment()["CORVANE_TRANSPORT_MONITOR_CYCLE_MS"] = std::to_string(timers.transport_poll.count());
    app_.environment()["CORVANE_UPNP_KEEPALIVE_MS"] = std::to_string(timers.keepalive.count());
    app_.environment()["CORVANE_DISCOVERY_LISTEN_WINDOW_MS"] = std::to_string(timers.listen_window.count());
    // A test run starts the group on the short group timings too.
    if (!figures_file()) {
      namespace group = corvane::test_support::short_playback;
      app_.environment()["CORVANE_GROUP_SLOW_RENDERER_SETTLE_MS"] = std::to_string(group::kSlowRendererSettleMs);
      app_.environment()["CORVANE_GROUP_SPIN_UP_MS"] = std::to_string(group::kGroupSpinUpMs);
      app_.environment()["CORVANE_GROUP_TICK_WINDOW_MS"] = std::to_string(group::kGroupTickWindowMs);
      app_.environment()["CORVANE_DRIFT_SETTLE_MS"] = std::to_string(group::kDriftSettleMs);
    }
  }

  // Whether the display came up.
  bool ok() const { return app_.ok(); }

  std::unique_ptr<FakeRendererProcess> start_a() {
    return std::make_unique<FakeRendererProcess>(std::vector<std::string>{
        "--bind", "10.77.26.2", "--name", "Living Room", "--udn", "evening-a", "--notify-interval", "1"});
  }

  // Starts the app on the page with the driver of its `boot`-th start.
  void start_app(const fs::path& music, int boot) {
    music_ = music;
    std::string page = read_whole_file(fs::path(CORVANE_UI_PAGE_DIR) / "index.html");
    const auto body_end = page.rfind("</body>");
    page.insert(body_end, "<script src=\"evening.js\"></script>\n");
    const fs::path& bundle = app_.folders().bundle;
    std::ofstream(bundle / "index.html") << page;
    fs::copy_file(fs::path(CORVANE_UI_PAGE_DIR) / "page.js", bundle / "page.js", fs::copy_options::overwrite_existing);
    std::ofstream(bundle / "evening.js") << driver_script(app_.reports().origin(), music.string(), boot);
    started_ = std::chrono::steady_clock::now();
    app_.start_on_bundle("connector" + std::to_string(boot));
  }

  ChildProcess& app() { return app_.app(); }
  std::string log() const { return app_.log(); }
  const fs::path& support() const { return app_.folders().support; }
  // A quit as the system's session end does it: SIGTERM, then SIGKILL when it lingers.
  void quit_app() { app_.stop(); }
  fs::path away() const { return music_.string() + ".away"; }
  // The artist folder of the album the library grows by at the `attempt`-th try.
  fs::path extra_artist(int attempt) const { return music_ / ("Artist " + std::to_string(20 + attempt)); }
  // Copies of one short track as a new album, made beside the library and moved in at once: a
  // walk of the library sees all of them or none.
  bool grow_library(int attempt) {
    const fs::path staged = music_.string() + ".grow";
    const fs::path album = staged / "Album";
    std::error_code failed;
    fs::remove_all(staged, failed);
    fs::create_directories(album, failed);
    const fs::path track = music_ / "Artist 11" / "Album 11" / "01 Song.mp3";
    for (int copy = 1; copy <= kExtraFiles && !failed; ++copy) {
      fs::copy_file(track, album / (std::to_string(copy) + " Song.mp3"), failed);
    }
    if (!failed) fs::rename(album, staged / ("Album " + std::to_string(20 + attempt)), failed);
    if (!failed) fs::rename(staged, extra_artist(attempt), failed);
    return !failed;
  }
  std::int64_t renamed_at() const { return renamed_at_; }
  bool fault_steps_failed() const { return fault_steps_failed_; }
  bool app_killed() const { return app_killed_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // The step's report, once it arrived within `limit`; meanwhile kills and restarts renderer
  // A when the page asks. Null when the step never reported.
  json wait_step(const std::string& step, std::chrono::seconds limit,
                 std::unique_ptr<FakeRendererProcess>& renderer_a) {
    PageServer& reports = app_.reports();
    const auto text = app_.wait_report("/step" + step, "r", limit, [&] {
      if (!killed_ && reports.query_value("/ask-kill", "r")) {
        killed_ = true;
        old_a_port_ = renderer_a->ready_field("http_port");
        renderer_a->kill_now();
      }
      if (killed_ && !restarted_ && reports.query_value("/ask-restart", "r")) {
        restarted_ = true;
        renderer_a = start_a();
        new_a_port_ = renderer_a->ready_field("http_port");
      }
      // The rename fault's attempts: a new album each, and the rename once, in the middle of
      // the rescan that reads the new album's tags.
      if (const int asked = attempt_of(reports, "/ask-grow"); asked > grown_) {
        grown_ = asked;
        if (!grow_library(asked)) fault_steps_failed_ = true;
      }
      if (const int asked = attempt_of(reports, "/ask-rename");
          !renamed_at_ && asked > 0 && tags_being_read_under(extra_artist(asked))) {
        std::error_code failed;
        fs::rename(music_, away(), failed);
        if (failed) fault_steps_failed_ = true;
        else renamed_at_ = unix_ms();
      }
      if (!app_killed_ && reports.query_value("/ask-app-kill", "r")) {
        app_killed_ = true;
        ::kill(-app().pid(), SIGKILL);
        wait_until([&] { return !app().running(); }, 10s);
      }
    });
    if (!text) return nullptr;
    json report = json::parse(*text, nullptr, false);
    return report.is_discarded() ? json(nullptr) : report;
  }

  // What a failure prints: the step, the page's last screen text, the tail of the app's log.
  std::string context(const std::string& step) {
    std::string screen = "(no screen yet)";
    if (const auto last = app_.reports().query_value("/screen", "r")) {
      const json parsed = json::parse(*last, nullptr, false);
      if (!parsed.is_discarded()) screen = parsed.value("screen", "");
    }
    return "step " + step + "\n--- page screen ---\n" + screen + "\n--- app log tail ---\n" + app_.log_tail(8000);
  }

  const std::string& old_a_port() const { return old_a_port_; }
  const std::string& new_a_port() const { return new_a_port_; }

 private:
  AppUnderTest app_;
  std::chrono::steady_clock::time_point started_;
  fs::path music_;
  bool killed_ = false;
  bool restarted_ = false;
  // Whether a scan of the app's holds the catalogue's scan lock (its holder is written into the
  // lock file while it is held) with tags of files under `folder` still to read.
  bool tags_being_read_under(const fs::path& folder) const {
    namespace db = corvane::local::db;
    const fs::path catalogue = app_.folders().support / "local-core" / "corvane-local.sqlite";
    if (!db::lock_liveness::read_lock_holder_pid(db::scan_lock::lock_file_path(catalogue))) return false;
    auto read = corvane::sqlite::Database::open(catalogue.string(), corvane::sqlite::open_flags::kReadOnly);
    if (!read) return false;
    auto waiting = read->query_one<std::int64_t>(
        "SELECT count(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status IN ('pending', 'running') "
        "AND substr(file_path, 1, ?1) = ?2",
        static_cast<std::int64_t>(folder.string().size() + 1), folder.string() + "/");
    return waiting && *waiting > 0;
  }
  // The attempt of the page's latest request for `path`, 0 before the first.
  static int attempt_of(PageServer& reports, const std::string& path) {
    const auto text = reports.query_value(path, "r");
    if (!text) return 0;
    const json asked = json::parse(*text, nullptr, false);
    return asked.is_object() ? asked.value("attempt", 0) : 0;
  }

  std::int64_t renamed_at_ = 0;
  bool app_killed_ = false;
  int grown_ = 0;
  bool fault_steps_failed_ = false;
  std::string old_a_port_;
  std::string new_a_port_;
};

std::vector<std::int64_t> mark_times(const json& report, const std::string& what, std::int64_t since = 0) {
  std::vector<std::int64_t> times;
  for (const auto& mark : report["marks"]) {
    if (mark.value("what", "") == what && int_at(mark, "t") >= since) times.push_back(int_at(mark, "t"));
  }
  return times;
}

// Prints the step's context (page screen, app log tail) once when the step's checks failed.
class StepCheck {
 public:
  StepCheck(Evening& evening, std::string step, std::string extra = {})
      : evening_(evening), step_(std::move(step)), extra_(std::move(extra)), before_(failures()) {}
  ~StepCheck() {
    if (failures() > before_) ADD_FAILURE() << evening_.context(step_) << "\n--- step report ---\n" << extra_;
  }
  StepCheck(const StepCheck&) = delete;
  StepCheck& operator=(const StepCheck&) = delete;

 private:
  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
  Evening& evening_;
  std::string step_;
  std::string extra_;
  int before_;
};

TEST(EveningInTheApp, a_listening_evening_from_the_page_with_a_renderer_killed_midway) {
  corvane::testing::NetnsSandbox sandbox("evening", {"10.77.26.1/24", "10.77.26.2/24", "10.77.26.3/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const fs::path music = root.path() / "music";
  ASSERT_TRUE(copy_of_library(music)) << "could not generate the library";

  sandbox.run([&] {
    auto renderer_a = std::unique_ptr<FakeRendererProcess>();
    Evening evening(root.path());
    ASSERT_TRUE(evening.ok()) << "Xvfb did not start";
    renderer_a = evening.start_a();
    FakeRendererProcess renderer_b({"--bind", "10.77.26.3", "--name", "Study", "--udn", "evening-b", "--openhome",
                                    "--no-set-next", "--notify-interval", "1"});
    evening.start_app(music, 1);
    json figures;

    // 1. Both renderers within 10 s of the page's load.
    const json one = evening.wait_step("1", 90s, renderer_a);
    ASSERT_TRUE(one.is_object()) << evening.context("1");
    ASSERT_TRUE(one["data"].value("seen", false)) << evening.context("1");
    EXPECT_LT(int_at(one["data"], "pageMs"), 10000) << evening.context("1");
    figures["renderers_seen_after_start_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - evening.started()).count();

    // 2. The scan: progress while it runs, the terminal summary, 20 albums, 10 covers
    // fetched from the proxy's cover route.
    const json two = evening.wait_step("2", 240s, renderer_a);
    ASSERT_TRUE(two.is_object()) << evening.context("2");
    {
      StepCheck check(evening, "2", two.dump().substr(0, 4000));
      const json& scan = two["data"]["scan"];
      ASSERT_TRUE(scan.is_object() && scan["terminal"].is_object()) << two.dump().substr(0, 3000);
      const json& summary = scan["terminal"]["payload"];
      EXPECT_EQ(summary.value("phase", ""), "scan_complete");
      EXPECT_EQ(int_at(summary, "total_tracks"), kFiles) << summary.dump();
      EXPECT_EQ(int_at(summary, "total_albums"), kAlbums) << summary.dump();
      EXPECT_EQ(int_at(summary, "failed_count"), 0) << summary.dump();
      // Progress reaches the page while the scan runs. How often is the scan's own cadence, not
      // something a page on a loaded machine can hold to the millisecond.
      const std::int64_t terminal_at = int_at(scan["terminal"], "t");
      std::size_t progress_before_terminal = 0;
      for (const auto& event : scan["events"]) {
        if (int_at(event, "t") <= terminal_at) ++progress_before_terminal;
      }
      EXPECT_GT(progress_before_terminal, 0u) << "no scan progress before the terminal: " << scan["events"].dump();
      figures["scan_to_terminal_ms"] = terminal_at - int_at(scan, "started");
      EXPECT_EQ(two["data"]["albums"].size(), static_cast<std::size_t>(kAlbums)) << two["data"]["albums"].dump();
      EXPECT_EQ(int_at(two["data"], "cards"), kAlbums);
      EXPECT_EQ(int_at(two["data"]["covers"], "expected"), kAlbums / 2) << two["data"]["covers"].dump();
      EXPECT_EQ(int_at(two["data"]["covers"], "loaded"), kAlbums / 2) << two["data"]["covers"].dump();
      const std::string screen = two.value("screen", "");
      EXPECT_NE(screen.find("Scan complete: 200 tracks, 20 albums"), std::string::npos);
      EXPECT_NE(screen.find("Album 01"), std::string::npos);
      EXPECT_NE(screen.find("Album 20"), std::string::npos);
    }
    if (::testing::Test::HasFatalFailure()) return;

    // 3. Play, seek with a Range fetch, pause and resume in place, volume 30.
    const json three = evening.wait_step("3", 120s, renderer_a);
    ASSERT_TRUE(three.is_object()) << evening.context("3");
    const json& d3 = three["data"];
    const std::int64_t clicked = int_at(d3, "clicked");
    {
      StepCheck check(evening, "3", d3.dump().substr(0, 4000));
      ASSERT_TRUE(d3["playing"].is_object());
      // The play answers once the renderer confirmed PLAYING; the page's state event follows
      // with the transport monitor's first poll.
      const auto answered = mark_times(three, "play-answered", clicked);
      ASSERT_FALSE(answered.empty());
      figures["click_to_playing_ms"] = answered.front() - clicked;
      figures["click_to_playing_event_ms"] = int_at(d3["playing"], "t") - clicked;
      ASSERT_EQ(d3["lines"].size(), 2u);
      EXPECT_NE(d3["lines"][0], d3["lines"][1]) << "the position did not move";
      EXPECT_NE(d3["lines"][1].get<std::string>().find("PLAYING · Song 01-01"), std::string::npos);
      const auto fetches = logged_since(*renderer_a, "fetch_start", clicked);
      ASSERT_FALSE(fetches.empty());
      EXPECT_TRUE(fetches.front().value("url", "").starts_with("http://10.77.26.")) << fetches.front().dump();
      EXPECT_NE(fetches.front().value("url", "").find("/stream/"), std::string::npos);
      bool ranged = false;
      for (const auto& fetch : logged_since(*renderer_a, "fetch_start", int_at(d3, "sought"))) {
        const std::string range = fetch["range"].is_string() ? fetch["range"].get<std::string>() : "";
        ranged |= range.starts_with("bytes=") && !range.starts_with("bytes=0-");
      }
      EXPECT_TRUE(ranged) << "no Range fetch after the seek";
      EXPECT_GE(d3["afterSeek"].get<double>(), 60.0);
      const auto names = action_names(*renderer_a, clicked);
      EXPECT_TRUE(in_order(names, {"SetAVTransportURI", "Play", "Seek", "Pause", "Play", "SetVolume"}))
          << json(names).dump();
      bool seek_to_minute = false;
      for (const auto& seek : renderer_a->actions("Seek")) seek_to_minute |= seek["args"].value("Target", "") == "00:01:00";
      EXPECT_TRUE(seek_to_minute);
      const auto volumes = renderer_a->actions("SetVolume");
      ASSERT_FALSE(volumes.empty());
      EXPECT_EQ(volumes.back()["args"].value("DesiredVolume", ""), "30");
      EXPECT_EQ(d3["paused"].value("state", ""), "PAUSED_PLAYBACK");
      EXPECT_NE(d3["paused"].value("line", "").find("PAUSED_PLAYBACK"), std::string::npos);
      EXPECT_EQ(d3["paused"]["later"], d3["paused"]["line"]) << "moved while paused";
      // The renderer's first report after the resume continues from where it paused.
      ASSERT_TRUE(d3["resumed"]["heard"].is_object());
      const double paused_at = d3["paused"]["position"].get<double>();
      const double heard_at = d3["resumed"]["heard"]["rel"].get<double>();
      const double since_resume = static_cast<double>(int_at(d3["resumed"]["heard"], "t") - int_at(d3["resumed"], "at")) / 1000.0;
      EXPECT_GE(heard_at, paused_at - 1.5);
      EXPECT_LE(heard_at, paused_at + since_resume + 1.5);
      // Before the seek the renderer reported a position that had moved on from the start.
      bool moved = false;
      for (const auto& position : d3["positions"]) {
        moved |= int_at(position, "t") < int_at(d3, "sought") && position["rel"].get<double>() >= 2.0;
      }
      EXPECT_TRUE(moved);
    }

    // 4. Track 1 to track 2 by SetNext, without a gap on the renderer's clock.
    const json four = evening.wait_step("4", 90s, renderer_a);
    ASSERT_TRUE(four.is_object()) << evening.context("4");
    {
      StepCheck check(evening, "4", four.dump().substr(0, 4000));
      const auto starts = logged_since(*renderer_a, "track_start", clicked);
      const auto ends = logged_since(*renderer_a, "track_end", clicked);
      ASSERT_GE(starts.size(), 2u);
      ASSERT_GE(ends.size(), 1u);
      EXPECT_NE(starts[0].value("uri", ""), starts[1].value("uri", ""));
      const std::int64_t gap = int_at(starts[1], "at_mono_ms") - int_at(ends[0], "at_mono_ms");
      figures["setnext_gap_ms"] = gap;
      EXPECT_GE(gap, 0);
      EXPECT_LT(gap, 300);
      EXPECT_FALSE(renderer_a->actions("SetNextAVTransportURI").empty());
      // The album's Play and the resume's: Plays before the click belong to an earlier load of
      // the page (the app reloads a page whose web process died, and its driver starts over).
      const auto since_click = action_names(*renderer_a, clicked);
      EXPECT_EQ(std::count(since_click.begin(), since_click.end(), "Play"), 2)
          << "track 2 was started by a Play, not by SetNext; actions since the album play: " << json(since_click).dump()
          << "; its Plays: " << json(renderer_a->actions("Play")).dump()
          << "; page reloads: " << page_reloads(evening.log());
      EXPECT_NE(four["data"].value("line", "").find("Song 01-02"), std::string::npos);
    }

    // 5. To B: A stops, B plays track 2 from where A was.
    const json five = evening.wait_step("5", 90s, renderer_a);
    ASSERT_TRUE(five.is_object()) << evening.context("5");
    const std::int64_t switched = int_at(five["data"], "switched");
    {
      StepCheck check(evening, "5", five.dump().substr(0, 4000));
      EXPECT_FALSE(logged_since(*renderer_a, "action", switched).empty());
      // The first command A gets is the Stop; its volume and position polls may come between.
      std::vector<std::string> commands = action_names(*renderer_a, switched);
      std::erase_if(commands, [](const std::string& name) { return name.starts_with("Get"); });
      ASSERT_FALSE(commands.empty());
      EXPECT_EQ(commands.front(), "Stop") << json(action_names(*renderer_a, switched)).dump();
      EXPECT_TRUE(logged_since(*renderer_a, "track_start", switched).empty());
      EXPECT_FALSE(logged_since(renderer_b, "fetch_start", switched).empty());
      EXPECT_GE(five["data"]["position"].get<double>(), five["data"]["from"].get<double>());
      EXPECT_NE(five["data"].value("line", "").find("Song 01-02"), std::string::npos);
      EXPECT_NE(five["data"].value("line", "").find("on Study"), std::string::npos);
    }

    // 4b. B refuses SetNext: track 3 by a plain advance from the page, nothing twice or skipped.
    const json plain = evening.wait_step("4b", 90s, renderer_a);
    ASSERT_TRUE(plain.is_object()) << evening.context("4b");
    {
      StepCheck check(evening, "4b", plain.dump().substr(0, 4000));
      EXPECT_TRUE(renderer_b.actions("SetNextAVTransportURI").empty());
      std::vector<std::int64_t> indexes;
      std::vector<std::string> hows;
      for (const auto& mark : plain["marks"]) {
        if (mark.value("what", "") != "advanced") continue;
        indexes.push_back(int_at(mark, "index"));
        hows.push_back(mark.value("how", ""));
      }
      EXPECT_EQ(indexes, (std::vector<std::int64_t>{1, 2}));
      EXPECT_EQ(hows, (std::vector<std::string>{"setnext", "play"}));
      const auto b_starts = logged_since(renderer_b, "track_start", switched);
      const auto b_ends = logged_since(renderer_b, "track_end", switched);
      ASSERT_GE(b_ends.size(), 1u);
      ASSERT_GE(b_starts.size(), 2u);
      figures["plain_advance_ms"] = int_at(b_starts.back(), "at_mono_ms") - int_at(b_ends.front(), "at_mono_ms");
      EXPECT_NE(plain["data"].value("line", "").find("Song 01-03"), std::string::npos);
    }

    // 6. A and B as a group: both start the stream, their starts close; the stop reaches both.
    const json six = evening.wait_step("6", 120s, renderer_a);
    ASSERT_TRUE(six.is_object()) << evening.context("6");
    {
      StepCheck check(evening, "6", six.dump().substr(0, 4000));
      const json& results = six["data"]["results"];
      ASSERT_TRUE(results.is_array());
      EXPECT_EQ(results.size(), 2u);
      for (const auto& result : results) EXPECT_TRUE(result.value("success", false)) << result.dump();
      const std::int64_t grouped = int_at(six["data"], "grouped");
      const auto ungrouped = mark_times(six, "ungroup");
      ASSERT_FALSE(ungrouped.empty());
      // The last stream both started between the group's start and its stop is the group's.
      const auto started_until_stop = [&](const FakeRendererProcess& fake) {
        std::map<std::string, std::int64_t> starts;
        for (const auto& start : logged_since(fake, "track_start", grouped)) {
          if (int_at(start, "unix_ms") > ungrouped.front()) break;
          const std::string uri = start.value("uri", "");
          starts[uri.substr(0, uri.rfind('/'))] = int_at(start, "at_mono_ms");
        }
        return starts;
      };
      const auto a_starts = started_until_stop(*renderer_a);
      const auto b_starts = started_until_stop(renderer_b);
      std::optional<std::int64_t> skew;
      for (const auto& [stream, at] : a_starts) {
        if (const auto other = b_starts.find(stream); other != b_starts.end()) skew = at - other->second;
      }
      ASSERT_TRUE(skew.has_value()) << "A and B never started one stream: A " << json(a_starts).dump() << "\nB "
                                    << json(b_starts).dump();
      // The first group play measures the renderers' latencies, so its skew is reported, not bounded.
      figures["group_start_skew_ms"] = *skew;
      EXPECT_FALSE(renderer_a->actions("Stop").empty());
      const auto stop_named = [&](const FakeRendererProcess& fake) {
        const auto names = action_names(fake, ungrouped.front());
        return std::find(names.begin(), names.end(), "Stop") != names.end();
      };
      EXPECT_TRUE(stop_named(*renderer_a));
      EXPECT_TRUE(stop_named(renderer_b));
      EXPECT_NE(six["data"].value("status", "").find("Living Room playing"), std::string::npos);
      EXPECT_NE(six["data"].value("status", "").find("Study playing"), std::string::npos);
    }

    // Renderer A killed while it plays: the page learns that playback ended and A leaves the
    // list; started again on a new port, it comes back.
    const json killing = evening.wait_step("kill", 240s, renderer_a);
    const auto [cpu_seconds, peak_rss_kb] = process_cost(evening.app().pid());
    figures["app_cpu_seconds"] = cpu_seconds;
    figures["app_peak_rss_kb"] = peak_rss_kb;
    ASSERT_TRUE(killing.is_object()) << evening.context("kill");
    {
      StepCheck check(evening, "kill", killing.dump().substr(0, 4000));
      const json& d7 = killing["data"];
      const std::int64_t killed = int_at(d7, "killed");
      ASSERT_GT(int_at(d7, "ended"), 0) << "the page never learned that playback ended";
      ASSERT_GT(int_at(d7, "gone"), 0) << "A never left the list";
      figures["killed_to_ended_ms"] = int_at(d7, "ended") - killed;
      figures["killed_to_gone_ms"] = int_at(d7, "gone") - killed;
      // Ten unanswered transport polls a poll apart; then supervision's probes, an interval
      // apart and each failed one waiting out the two passes of a unicast search, remove a
      // renderer after its third failure.
      const AppTimers timers = app_timers();
      const auto ended_limit = corvane::commands::kUnreachableExitPolls * timers.transport_poll * 3 / 2 + 5s;
      const auto gone_limit =
          ended_limit + corvane::keepalive::kUpnpFailuresToRemove * (timers.keepalive + 2 * timers.listen_window);
      EXPECT_LE(int_at(d7, "ended") - killed, ended_limit.count());
      EXPECT_LE(int_at(d7, "gone") - killed, gone_limit.count());
      EXPECT_GT(int_at(d7, "back"), 0) << "A did not come back";
      EXPECT_NE(evening.old_a_port(), evening.new_a_port());
      EXPECT_EQ(d7["afterKill"].value("list", "").find("Living Room"), std::string::npos) << d7["afterKill"].dump();
      EXPECT_NE(d7["afterKill"].value("line", "").find("STOPPED"), std::string::npos) << d7["afterKill"].dump();
    }
    save_figures(figures);

    // 7. An album renamed from the page keeps its new title and its id through a rescan.
    const json seven = evening.wait_step("7", 180s, renderer_a);
    ASSERT_TRUE(seven.is_object()) << evening.context("7");
    const std::string third_id = seven["data"].value("id", "");
    {
      StepCheck check(evening, "7", seven.dump().substr(0, 4000));
      const json& d7 = seven["data"];
      ASSERT_FALSE(third_id.empty()) << d7.dump();
      ASSERT_TRUE(d7["edit"].is_object()) << "the edit failed: " << seven["errors"].dump();
      EXPECT_NE(d7["edit"].dump().find("title"), std::string::npos) << d7["edit"].dump();
      EXPECT_EQ(title_of(d7["afterEdit"], third_id), "Album 03 (edited)") << d7["afterEdit"].dump();
      const json& summary = d7["scan"]["terminal"]["payload"];
      EXPECT_EQ(summary.value("phase", ""), "scan_complete") << d7["scan"].dump();
      EXPECT_EQ(int_at(summary, "total_tracks"), kFiles) << summary.dump();
      EXPECT_EQ(d7["albums"].size(), static_cast<std::size_t>(kAlbums)) << d7["albums"].dump();
      EXPECT_EQ(title_of(d7["albums"], third_id), "Album 03 (edited)") << d7["albums"].dump();
      EXPECT_EQ(album_id_titled(d7["albums"], "Album 03"), "") << "the old title came back beside the edit";
    }

    // Fault: the folder renamed away during a rescan. The scan ends with its terminal event and
    // no album leaves the catalogue.
    const json renamed = evening.wait_step("rename", 180s, renderer_a);
    ASSERT_TRUE(renamed.is_object()) << evening.context("rename");
    {
      StepCheck check(evening, "rename", renamed.dump().substr(0, 4000));
      const json& scan = renamed["data"]["scan"];
      ASSERT_FALSE(evening.fault_steps_failed()) << "the library could not be grown or renamed";
      ASSERT_GT(evening.renamed_at(), 0) << "the folder was never renamed";
      ASSERT_TRUE(scan["terminal"].is_object()) << scan.dump().substr(0, 3000);
      // The last rescan had a new album to read, not one an earlier walk of the app's took in;
      // or it was refused while that walk ran, and the folder went as the walk read the new
      // album (the test renames it only while a scan reads that album's tags).
      if (scan["reply"].is_object()) {
        EXPECT_GT(int_at(scan["reply"], "files_new_or_changed"), 0)
            << "each of " << kGrowAttempts << " new albums was walked before the rescan: "
            << scan.dump().substr(0, 2000);
      }
      EXPECT_GE(int_at(scan["terminal"], "t"), evening.renamed_at()) << "the scan ended before the rename";
      std::set<std::string> before, after;
      for (const auto& album : renamed["data"]["before"]) before.insert(album.value("id", ""));
      for (const auto& album : renamed["data"]["albums"]) after.insert(album.value("id", ""));
      EXPECT_EQ(before.size(), static_cast<std::size_t>(kAlbums));
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
          << renamed["data"].dump().substr(0, 3000);
    }
    {
      std::error_code failed;
      if (fs::exists(evening.away())) fs::rename(evening.away(), music, failed);
      ASSERT_FALSE(failed) << "the folder could not be put back: " << failed.message();
      for (int attempt = 1; attempt <= kGrowAttempts; ++attempt) fs::remove_all(evening.extra_artist(attempt), failed);
    }

    // 8. Quit and start again: the last start's snapshot holds the wall with the edit, the app
    // loads it before the catalogue is live (the wall paints from it when the page asks that
    // early), and the last session is offered on A.
    evening.quit_app();
    const json snapshot = json::parse(read_whole_file(find_file(root.path() / "app", "catalog_boot_snapshot.json")),
                                      nullptr, false);
    {
      StepCheck check(evening, "8", snapshot.dump().substr(0, 3000));
      ASSERT_TRUE(snapshot.is_object() && snapshot["albums"].is_array()) << "no boot snapshot after the quit";
      EXPECT_GE(snapshot["albums"].size(), static_cast<std::size_t>(kAlbums));
      EXPECT_EQ(title_of(snapshot["albums"], third_id), "Album 03 (edited)");
    }
    // The start meets a catalogue that another process holds for a migration, as a peer
    // upgrading it would: the engine waits for the lock, so the page's first wall can only be
    // the snapshot's, with the same albums as before the quit. Let go, the live wall follows.
    const fs::path catalogue = find_file(root.path() / "app", "corvane-local.sqlite");
    ASSERT_FALSE(catalogue.empty());
    auto held = std::make_optional(corvane::local::db::migration_lock::DbMigrationLock::acquire_exclusive(catalogue, 10s));
    ASSERT_TRUE(held->ok()) << held->error().message;
    evening.start_app(music, 2);
    const json early = evening.wait_step("8a", 120s, renderer_a);
    const auto released_at = std::chrono::steady_clock::now();
    held.reset();
    ASSERT_TRUE(early.is_object()) << evening.context("8a");
    {
      StepCheck check(evening, "8a", early.dump().substr(0, 4000));
      const json& d8 = early["data"];
      EXPECT_TRUE(d8["first"].value("provisional", false)) << d8["first"].dump();
      EXPECT_EQ(int_at(d8, "provisional"), static_cast<std::int64_t>(d8["albums"].size()));
      EXPECT_NE(d8.value("note", "").find("From the last start"), std::string::npos) << d8.dump();
      std::set<std::string> shown, snapshotted, before_quit;
      for (const auto& album : d8["albums"]) shown.insert(album.value("id", ""));
      for (const auto& album : snapshot["albums"]) snapshotted.insert(album.value("id", ""));
      for (const auto& album : renamed["data"]["albums"]) before_quit.insert(album.value("id", ""));
      EXPECT_EQ(shown, snapshotted);
      EXPECT_TRUE(std::includes(shown.begin(), shown.end(), before_quit.begin(), before_quit.end()))
          << d8["albums"].dump();
      EXPECT_EQ(title_of(d8["albums"], third_id), "Album 03 (edited)") << d8["albums"].dump();
      const std::string log = evening.log();
      const auto loaded = log.rfind("[boot_snapshot] loaded ");
      ASSERT_NE(loaded, std::string::npos) << "the snapshot was not loaded at the start";
      EXPECT_EQ(log.find("[boot_snapshot] catalog live", loaded), std::string::npos)
          << "the catalogue went live while another process held it";
    }
    const json eight = evening.wait_step("8", 120s, renderer_a);
    const auto live_after_release = std::chrono::steady_clock::now() - released_at;
    ASSERT_TRUE(eight.is_object()) << evening.context("8");
    const std::string fifth_id = album_id_titled(eight["data"]["albums"], "Album 05");
    {
      StepCheck check(evening, "8", eight.dump().substr(0, 4000));
      const json& d8 = eight["data"];
      EXPECT_GE(int_at(d8["first"], "count"), kAlbums) << d8["first"].dump();
      const std::string log = evening.log();
      const auto loaded = log.rfind("[boot_snapshot] loaded ");
      ASSERT_NE(loaded, std::string::npos) << "the snapshot was not loaded at the start";
      EXPECT_LT(loaded, log.rfind("[boot_snapshot] catalog live")) << "the snapshot was loaded after the catalogue";
      save_figures({{"restart_wall_after_page_load_ms", int_at(d8, "firstMs")},
                    {"restart_live_wall_after_release_ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(live_after_release).count()}});
      EXPECT_EQ(title_of(d8["albums"], third_id), "Album 03 (edited)") << d8["albums"].dump();
      ASSERT_TRUE(d8["restore"].is_object());
      EXPECT_EQ(d8["restore"].value("zoneId", ""), d8.value("a", "")) << d8.dump();
      EXPECT_EQ(d8.value("selected", ""), d8.value("a", ""));
      EXPECT_NE(d8.value("offer", "").find("Last session on Living Room"), std::string::npos) << d8.dump();
      EXPECT_FALSE(fifth_id.empty());
    }

    // Fault: SIGKILL while the page saves an edit of Album 05. After a restart the catalogue
    // passes an integrity check and the album has the old title or the new one.
    evening.wait_step("never", 60s, renderer_a);
    ASSERT_TRUE(evening.app_killed()) << evening.context("app kill");
    evening.start_app(music, 3);
    const json nine = evening.wait_step("9", 120s, renderer_a);
    ASSERT_TRUE(nine.is_object()) << evening.context("after the kill");
    {
      StepCheck check(evening, "after the kill", nine.dump().substr(0, 4000));
      const std::string title = title_of(nine["data"]["albums"], fifth_id);
      EXPECT_TRUE(title == "Album 05" || title == "Album 05 (edited)") << nine["data"]["albums"].dump();
      EXPECT_EQ(title_of(nine["data"]["albums"], third_id), "Album 03 (edited)");
      EXPECT_EQ(integrity_of(root.path() / "app"), "ok");
    }
  });
}

// 9. With the background service running (installed from the page, as the user does), the
// folder, its scan, the wall with its covers and a play on A work as they do without it.
TEST(EveningInTheApp, with_the_background_service_running_the_library_and_a_play_work_from_the_page) {
  corvane::testing::NetnsSandbox sandbox("evesvc", {"10.77.26.1/24", "10.77.26.2/24", "10.77.26.3/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const fs::path music = root.path() / "music";
  ASSERT_TRUE(copy_of_library(music)) << "could not generate the library";

  sandbox.run([&] {
    auto renderer_a = std::unique_ptr<FakeRendererProcess>();
    Evening evening(root.path());
    ASSERT_TRUE(evening.ok()) << "Xvfb did not start";
    renderer_a = evening.start_a();
    // The daemon calls below find the service through the app's data folder; whatever runs of
    // the service goes with the test.
    ::setenv("CORVANE_SUPPORT_DIR", evening.support().c_str(), 1);
    struct StopService {
      ~StopService() {
        if (const auto pid = corvane::daemon::running_service_pid()) corvane::daemon::terminate_pid(*pid, "test service");
        ::unsetenv("CORVANE_SUPPORT_DIR");
      }
    } stop_service;
    evening.start_app(music, 0);
    const json report = evening.wait_step("service", 300s, renderer_a);
    const auto service_pid = corvane::daemon::running_service_pid();
    {
      StepCheck check(evening, "service", report.dump().substr(0, 4000));
      ASSERT_TRUE(report.is_object());
      const json& data = report["data"];
      EXPECT_EQ(data["installed"], true) << data.dump();
      EXPECT_EQ(data["status"].value("running", false), true) << data["status"].dump();
      EXPECT_EQ(data["after"].value("running", false), true) << "the service did not keep running";
      ASSERT_TRUE(service_pid.has_value());
      const json& summary = data["wall"]["terminal"]["payload"];
      EXPECT_EQ(summary.value("phase", ""), "scan_complete") << data["wall"].dump();
      EXPECT_EQ(int_at(summary, "total_tracks"), kFiles) << summary.dump();
      EXPECT_EQ(int_at(data["wall"], "albums"), kAlbums);
      EXPECT_EQ(int_at(data["wall"]["covers"], "loaded"), kAlbums / 2) << data["wall"].dump();
      const auto fetches = logged_since(*renderer_a, "fetch_start", int_at(data["wall"], "clicked"));
      ASSERT_FALSE(fetches.empty()) << "A fetched nothing";
      EXPECT_NE(fetches.front().value("url", "").find("/stream/"), std::string::npos) << fetches.front().dump();
      EXPECT_NE(data.value("line", "").find("PLAYING · Song 01-01"), std::string::npos) << data.value("line", "");
      // Each program runs a proxy of its own: the service's serves the library's covers from the
      // catalogue the page filled; the play went through the app's, under the app's secret, so
      // the service's proxy refuses that stream.
      const auto status = corvane::ipc::ServiceClient().query("status");
      ASSERT_TRUE(status.ok()) << status.error().message;
      const int service_port = status.value().value("proxy_port", 0);
      const int app_port = int_at(data["wall"], "proxyPort");
      ASSERT_NE(service_port, 0) << status.value().dump();
      ASSERT_NE(app_port, 0) << data["wall"].dump();
      EXPECT_NE(service_port, app_port);
      const auto get = [](int port, const std::string& path) {
        return corvane::instance_liveness::http_exchange(static_cast<std::uint16_t>(port), "GET", path);
      };
      const auto role_on = [&](int port) {
        const auto body = get(port, "/instance");
        return body ? json::parse(*body, nullptr, false).value("role", "") : std::string("(no answer)");
      };
      EXPECT_EQ(role_on(service_port), "service");
      EXPECT_EQ(role_on(app_port), "gui");
      ASSERT_EQ(data["wall"]["coverHashes"].size(), static_cast<std::size_t>(kAlbums / 2)) << data["wall"].dump();
      for (const auto& hash : data["wall"]["coverHashes"]) {
        const auto cover = get(service_port, "/cover/" + hash.get<std::string>() + "?size=thumb");
        EXPECT_TRUE(cover && !cover->empty()) << "the service's proxy did not serve cover " << hash;
      }
      const std::string url = fetches.front().value("url", "");
      const auto path_at = url.find("/stream/");
      ASSERT_NE(path_at, std::string::npos) << url;
      EXPECT_EQ(url.substr(0, path_at).substr(url.rfind(':', path_at) + 1), std::to_string(app_port)) << url;
      EXPECT_FALSE(get(service_port, url.substr(path_at)).has_value()) << "the service's proxy served the app's stream";
    }
  });
}

}  // namespace
