// The album pages and statistics that remote clients read through the service's proxy: they
// join the program's coalesced reads under the application's keys, pass the read gate, read
// the catalogue live even while a scan runs over a held boot snapshot, and a page refused
// while the library scans logs its busy line.

#include "service_catalog_reads.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::service_catalog_reads {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace governance = local_library::read_governance;

class ServiceCatalogReadsTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    ASSERT_TRUE(local_library::commands::ensure_library_read_initialized(core()).ok());
    runtime_ = std::make_unique<runtime::Runtime>(runtime::Options{.worker_threads = 2, .blocking_threads = 4});
    add_governed_catalog_providers(providers_, *runtime_, library_);
  }
  void TearDown() override {
    runtime_->shutdown();
    runtime_.reset();
    LocalCoreTest::TearDown();
  }

  Result<json> page(std::uint32_t limit, std::uint32_t offset) { return providers_.catalog_albums(limit, offset); }
  Result<json> stats() { return providers_.catalog_stats(); }

  std::shared_ptr<local_library::LibraryRuntime> library_ = std::make_shared<local_library::LibraryRuntime>(core_);
  std::unique_ptr<runtime::Runtime> runtime_;
  proxy::ProxyProviders providers_;
};

std::string page_key(std::uint32_t limit, std::uint32_t offset) {
  local_library::contracts::LocalLibraryListParams params;
  params.limit = limit;
  params.offset = offset;
  return "get_albums:" + local_library::commands::album_wall_coalescing_key(params);
}

TEST_F(ServiceCatalogReadsTest, pages_and_statistics_wait_for_the_read_already_running_under_their_key) {
  struct Case {
    const char* name;
    std::string key;
    std::function<Result<json>()> read;
  };
  const Case cases[] = {
      {"album page", page_key(10, 20), [this] { return page(10, 20); }},
      {"statistics", "get_stats:stats", [this] { return stats(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [is_waiter, leader] = governance::try_claim_single_flight(*library_->read_flights, c.key);
    ASSERT_FALSE(is_waiter);
    auto read = std::async(std::launch::async, c.read);
    // Until it joins, or answers without joining.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (governance::single_flight_waiters(*library_->read_flights, c.key) == 0 &&
           read.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    }
    const bool joined = governance::single_flight_waiters(*library_->read_flights, c.key) == 1;
    governance::publish_single_flight(*library_->read_flights, c.key, leader, {true, R"({"from":"the leader"})"});
    const auto answer = read.get();
    ASSERT_TRUE(joined) << "the read never joined the flight of its key";
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, json({{"from", "the leader"}}));
  }
}

TEST_F(ServiceCatalogReadsTest, a_scan_over_a_held_snapshot_still_reads_the_catalogue) {
  {
    local_library::boot_catalog_snapshot::HeldSnapshot& held = core().boot_snapshot;
    std::unique_lock lock(held.lock);
    held.catalog_live = true;
    held.held_stats = local_library::commands::CatalogStats{.albums = 7, .artists = 3, .tracks = 70};
    local_library::boot_catalog_snapshot::CatalogBootSnapshot snapshot;
    snapshot.album_count = 7;
    local_library::boot_catalog_snapshot::SnapshotAlbumTile tile;
    tile.id = "held-1";
    tile.title = "Held Album";
    tile.artist_name = "Held Artist";
    snapshot.albums.push_back(tile);
    held.snapshot = std::move(snapshot);
  }
  auto scan = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_adapter::local_core_db_path());
  ASSERT_TRUE(scan.ok()) << scan.error().message;
  const auto albums = page(10, 0);
  ASSERT_TRUE(albums.ok()) << albums.error().message;
  EXPECT_EQ((*albums)["albums"], json::array()) << albums->dump();
  EXPECT_EQ((*albums)["total"], 0) << albums->dump();
  const auto counts = stats();
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ((*counts)["albums"], 0) << counts->dump();
}

TEST_F(ServiceCatalogReadsTest, statistics_are_refused_while_a_catalogue_wipe_is_pending) {
  const auto marker = local_library::catalog_wipe_marker::marker_path();
  std::filesystem::create_directories(marker.parent_path());
  std::ofstream(marker) << "{}";
  const auto counts = stats();
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().message, local_library::commands::kRebuildingError);
}

TEST_F(ServiceCatalogReadsTest, a_page_refused_while_the_library_scans_logs_its_busy_line_and_other_errors_do_not) {
  const auto text_log = discovery_test::watch_text_log();
  local_library::catalog_init_gate::set_quietly(core(), local_library::catalog_init_gate::GateState::Pending);
  {
    auto scan = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_adapter::local_core_db_path());
    ASSERT_TRUE(scan.ok()) << scan.error().message;
    const auto refused = page(10, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(json::parse(refused.error().message)["code"], "library_busy_scanning");
    const auto busy = text_log.lines_with("busy command=local_library_get_albums duration_ms=");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_NE(busy[0].find("error=" + refused.error().message), std::string::npos) << busy[0];
  }
  // Refused with no scan running: the plain busy code, and no busy line.
  const auto refused = page(10, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(json::parse(refused.error().message)["code"], "library_busy");
  EXPECT_EQ(text_log.lines_with("busy command=").size(), 1u);
}

}  // namespace
}  // namespace corvane::service_catalog_reads
