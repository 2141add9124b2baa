// A first scan of the real corvane-service killed at its phases (after the walk, while tags
// become albums, while covers are drawn) is finished at the following starts: once the service
// has settled, the catalogue equals that of a scan that ran through, row for row, the album
// and track credits of its compilations, singles and merged split compilations included.

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "../corvane-local/tests/support/catalogue_rows.hpp"
#include "../corvane-local/tests/support/tag_fixtures.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/sources/sources.hpp"
#include "service_process.hpp"
#include "support/netns_sandbox.hpp"
#include "support/refusing_port.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceProcess;

constexpr int kAlbums = 40;
constexpr int kTracksPerAlbum = 8;
constexpr int kSingles = 6;
constexpr int kTracksPerSingle = 4;
constexpr int kSplitCompilations = 4;
constexpr int kTracksPerHalf = 3;
constexpr std::int64_t kFiles =
    kAlbums * kTracksPerAlbum + kSingles * kTracksPerSingle + kSplitCompilations * 2 * kTracksPerHalf;

class ServiceInterruptedScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path("/tmp") / ("csis-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("CORVANE_SCAN_PARALLEL", "1", 1);
    // The service's enrichment worker asks the outside sources after its scans: here a loopback
    // port that refuses.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(refusing_.port());
    for (const char* origin : kEnrichmentOrigins) ::setenv(origin, nowhere.c_str(), 1);
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svis", std::vector<std::string>{}, false);
    make_library();
  }
  void TearDown() override {
    for (const char* origin : kEnrichmentOrigins) ::unsetenv(origin);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }

  fs::path music() const { return dir_ / "music"; }
  static fs::path catalogue(const fs::path& data) { return data / "local-core" / "corvane-local.sqlite"; }

  void make_library() {
    for (int album = 1; album <= kAlbums; ++album) {
      const std::string name = "Album " + std::to_string(album);
      const fs::path folder = music() / ("Artist " + std::to_string(album % 7)) / name;
      for (int track = 1; track <= kTracksPerAlbum; ++track) {
        const std::string number = std::to_string(track);
        local::testing::write_file(
            folder / (number + " Song.flac"),
            local::testing::flac_file({"TITLE=Song " + number, "ARTIST=Singer " + std::to_string(album * 10 + track),
                                       "ALBUM=" + name, "TRACKNUMBER=" + number, "DATE=2004"},
                                      44100u * static_cast<std::uint64_t>(track + album)));
      }
      local::testing::write_file(folder / "cover.png", local::testing::kCoverPng);
    }
    // Singles: one band on every track, named as the album artist.
    for (int album = 1; album <= kSingles; ++album) {
      const std::string band = "Band " + std::to_string(album);
      const fs::path folder = music() / band / ("Single " + std::to_string(album));
      for (int track = 1; track <= kTracksPerSingle; ++track) {
        const std::string number = std::to_string(track);
        local::testing::write_file(folder / (number + " Side.flac"),
                                   local::testing::flac_file({"TITLE=Side " + number, "ARTIST=" + band,
                                                              "ALBUMARTIST=" + band,
                                                              "ALBUM=Single " + std::to_string(album),
                                                              "TRACKNUMBER=" + number},
                                                             44100u * static_cast<std::uint64_t>(track)));
      }
    }
    // Split compilations: one title filed under two compilers' names, each half with performers
    // of its own, which the scan merges into one album under Various Artists.
    for (int family = 1; family <= kSplitCompilations; ++family) {
      const std::string title = "Mixtape " + std::to_string(family);
      for (const char* compiler : {"DJ North", "DJ South"}) {
        const fs::path folder = music() / compiler / title;
        for (int track = 1; track <= kTracksPerHalf; ++track) {
          const std::string number = std::to_string(track);
          local::testing::write_file(
              folder / (number + " Cut.flac"),
              local::testing::flac_file({"TITLE=Cut " + number,
                                         "ARTIST=" + std::string(compiler) + " guest " + number,
                                         "ALBUMARTIST=" + std::string(compiler), "ALBUM=" + title,
                                         "TRACKNUMBER=" + number},
                                        44100u * static_cast<std::uint64_t>(track + family)));
        }
      }
    }
  }

  fs::path prepare_data(const std::string& name) {
    const fs::path data = dir_ / name;
    fs::create_directories(data);
    sources::LibrarySource source;
    source.id = "music";
    source.path = music().string();
    source.label = "music";
    std::ofstream(data / "library_sources.json") << sources::serialize_sources({source});
    return data;
  }

  std::unique_ptr<ServiceProcess> start_service(const fs::path& data) {
    ::setenv("XDG_STATE_HOME", (data / "state").c_str(), 1);
    // The diagnostic log of each data folder's starts apart from every other program's.
    ::setenv("XDG_DATA_HOME", (data / "xdg-data").c_str(), 1);
    std::optional<testing::NetnsSandbox::Entered> inside;
    if (sandbox_->available()) inside.emplace(*sandbox_);
    return std::make_unique<ServiceProcess>(data);
  }

  // A count from the catalogue as it stands; -1 while it cannot be read.
  static std::int64_t count(const fs::path& data, const std::string& sql) {
    if (!fs::exists(catalogue(data))) return -1;
    auto db = sqlite::Database::open(catalogue(data).string(), sqlite::open_flags::kReadOnly);
    if (!db) return -1;
    (void)db->set_busy_timeout(200ms);
    auto counted = db->query_one<std::int64_t>(sql);
    return counted ? *counted : -1;
  }

  // Waits until `reached` holds (true) or `limit` passes (false).
  template <class Predicate>
  static bool wait_until(Predicate reached, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reached()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The starts on `data` whose library pass has settled. Each start re-queues the enrichment
  // its catalogue lacks before that pass begins.
  static std::size_t library_passes_settled(const fs::path& data) {
    std::ifstream log(data / "xdg-data" / "corvane" / "corvane-diagnostic.jsonl");
    std::size_t settled = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(R"("msg":"quiet_open_settled")") != std::string::npos) ++settled;
    }
    return settled;
  }

  // Idle: the start begun after `passes_before` settled passes has settled its own (so its
  // start-up work is done), no scan holds the lock and no tag or cover work is left, for a
  // second on end. Without the first, a catalogue settled by an earlier start counts as idle
  // before this one has queued anything.
  static bool wait_until_settled(const fs::path& data, std::size_t passes_before, std::chrono::milliseconds limit) {
    auto idle = [&] {
      if (library_passes_settled(data) <= passes_before) return false;
      const auto scanning = local::db::scan_lock::DbScanLock::is_scan_active(catalogue(data));
      return scanning && !*scanning &&
             count(data, "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running') "
                         "AND job_type IN ('read_tags', 'extract_artwork', 'hash_file', 'artwork_repair')") == 0 &&
             count(data, "SELECT COUNT(*) FROM tracks") > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (idle()) {
        std::this_thread::sleep_for(1s);
        if (idle()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::string> rows(const fs::path& data) {
    auto db = sqlite::Database::open(catalogue(data).string(), sqlite::open_flags::kReadOnly);
    EXPECT_TRUE(db.ok());
    if (!db) return {};
    // Each start adds its own scan runs and change log, a run begun again does some jobs twice
    // and names the albums it merged along the way: the catalogue and the work still waiting
    // are what must agree. The enrichment worker of each start works through its queue at its
    // own pace beside them: how far it got is no part of the scan.
    auto lines = local::testing::catalogue_rows(
        *db, music(), data, {"scan_runs", "scan_skips", "catalog_changes", "stable_ids"},
        {{"scan_jobs", "status IN ('pending', 'running') AND job_type NOT LIKE 'enrich%'"}});
    static const std::regex enrichment(R"( enrichment_(failure_count|terminal_reason)=.*?(?=( [a-z_]+=|$)))");
    for (std::string& line : lines) line = std::regex_replace(line, enrichment, "");
    return lines;
  }

  static constexpr const char* kEnrichmentOrigins[] = {"CORVANE_API_ORIGIN", "CORVANE_COVER_ART_ORIGIN",
                                                       "CORVANE_CATALOG_SEARCH_ORIGIN", "CORVANE_WIKI_ORIGIN"};
  testing::RefusingPort refusing_;
  fs::path dir_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
};

TEST_F(ServiceInterruptedScan, a_first_scan_killed_at_each_phase_ends_as_the_uninterrupted_one) {
  const fs::path clean = prepare_data("clean");
  // The uninterrupted scan, then a start after it, as the interrupted one gets below: every start
  // queues the enrichment its catalogue still lacks.
  for (int start = 0; start < 2; ++start) {
    const std::size_t passes = library_passes_settled(clean);
    auto service = start_service(clean);
    ASSERT_TRUE(wait_until_settled(clean, passes, 60s)) << "the uninterrupted scan did not settle";
  }
  const auto expected = rows(clean);
  ASSERT_EQ(count(clean, "SELECT COUNT(*) FROM tracks"), kFiles);
  // Each split compilation became one album, credited to Various Artists alone.
  ASSERT_EQ(count(clean, "SELECT COUNT(*) FROM albums a JOIN artists r ON r.id = a.album_artist_id "
                         "WHERE a.title LIKE 'Mixtape %' AND r.name = 'Various Artists'"),
            kSplitCompilations);
  ASSERT_EQ(count(clean, "SELECT COUNT(*) FROM album_artists aa JOIN albums a ON a.id = aa.album_id "
                         "WHERE a.title LIKE 'Mixtape %'"),
            kSplitCompilations);

  const fs::path killed = prepare_data("killed");
  struct KillPoint {
    const char* phase;
    std::string reached;  // a count that turns positive once the phase has begun
  };
  const KillPoint points[] = {
      {"after the walk", "SELECT COUNT(*) >= " + std::to_string(kFiles) + " FROM files"},
      {"while tags become albums", "SELECT COUNT(*) FROM tracks"},
      {"once the source's digest is stored", "SELECT COUNT(*) FROM library_meta WHERE key LIKE 'scan_fingerprint:%'"},
      {"once the scan is over and its cover work begins",
       "SELECT COUNT(*) FROM library_meta WHERE key = 'last_scan_complete_at'"},
  };
  for (const KillPoint& point : points) {
    auto service = start_service(killed);
    const bool reached = wait_until([&] { return count(killed, point.reached) > 0; }, 30s);
    service->signal(SIGKILL);
    ASSERT_TRUE(service->wait_exit(10s)) << point.phase;
    ASSERT_TRUE(reached) << "never reached the kill point " << point.phase;
  }
  for (int start = 0; start < 2; ++start) {
    const std::size_t passes = library_passes_settled(killed);
    auto service = start_service(killed);
    ASSERT_TRUE(wait_until_settled(killed, passes, 60s))
        << "the interrupted scan did not settle: library passes settled="
        << library_passes_settled(killed) - passes << " tracks="
        << count(killed, "SELECT COUNT(*) FROM tracks") << " open tag and cover jobs="
        << count(killed, "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running') "
                         "AND job_type IN ('read_tags', 'extract_artwork', 'hash_file', 'artwork_repair')")
        << " scanning=" << local::db::scan_lock::DbScanLock::is_scan_active(catalogue(killed)).value_or(true);
  }
  std::string differences;
  for (const auto& line : local::testing::row_changes(expected, rows(killed))) differences += line + "\n";
  EXPECT_EQ(differences, "");
}

}  // namespace
}  // namespace corvane
