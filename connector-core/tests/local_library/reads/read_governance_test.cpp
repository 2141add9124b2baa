// Governed catalogue reads: admission on the handle a read is given and the busy refusal
// during a scan, coalescing of identical reads, the time limit that interrupts the read's own
// query, a leader dropped before it answers, and the list-parameter decoding.

#include "local_library/reads/read_governance.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/asio_runtime.hpp"
#include "common/runtime.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/contracts.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_library::read_governance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ReadGovernanceTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
    runtime_ = std::make_unique<runtime::Runtime>(runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    runtime_.reset();
    LocalCoreTest::TearDown();
  }
  std::future<Result<json>> read_async(std::string key, std::chrono::milliseconds limit, JsonOperation operation) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    governed_catalog_read_async(core_, flights_, *runtime_, "get_test", std::move(key), limit, ReadClass::Priority,
                                std::move(operation), [promise](Result<json> outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ReadFlights> flights_ = std::make_shared<ReadFlights>();
};

TEST_F(ReadGovernanceTest, during_a_scan_a_normal_read_past_the_queue_is_refused_and_a_priority_read_waits) {
  auto held = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_adapter::local_core_db_path());
  ASSERT_TRUE(held.ok()) << held.error().message;
  const auto own = std::make_shared<local_core_adapter::LocalCoreHandle>();
  ReadAdmission& admission = own->read_admission;
  auto token = ReadCancellation::make();
  std::vector<AdmissionGuard> running;
  for (std::uint64_t i = 0; i < kMaxRunningReads; ++i) running.push_back(*AdmissionGuard::enter(*own, ReadClass::Priority, *token));
  // Eight normal reads queue; the ninth is refused at once with the scanning code.
  std::vector<std::shared_ptr<ReadCancellation>> queued_tokens;
  std::vector<std::thread> queued;
  for (std::uint64_t i = 0; i < kMaxQueuedReadsDuringScan; ++i) {
    queued_tokens.push_back(ReadCancellation::make());
    queued.emplace_back([&own, t = queued_tokens.back()] { (void)AdmissionGuard::enter(*own, ReadClass::Normal, *t); });
  }
  for (int i = 0; i < 200 && admission.snapshot().second < kMaxQueuedReadsDuringScan; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(admission.snapshot(), (std::pair<std::uint64_t, std::uint64_t>{4, 8}));
  auto refused = AdmissionGuard::enter(*own, ReadClass::Normal, *token);
  ASSERT_FALSE(refused.ok());
  const json busy = json::parse(refused.error().message);
  EXPECT_EQ(busy["code"], "library_busy_scanning");
  EXPECT_EQ(busy["scan_active"], true);
  EXPECT_EQ(busy["message"], "Library catalog is busy — try again shortly");
  // A cancelled waiter leaves the queue with the cancellation text.
  for (auto& t : queued_tokens) t->cancel();
  for (auto& thread : queued) thread.join();
  EXPECT_EQ(admission.snapshot().second, 0u);
  EXPECT_EQ(cancelled_reads(*own), kMaxQueuedReadsDuringScan);
  EXPECT_EQ(cancelled_reads(core()), 0u) << "another handle's cancelled reads counted here";
  // A priority read queues instead, and gets in when a place is given back.
  auto priority = std::async(std::launch::async, [&] { return AdmissionGuard::enter(*own, ReadClass::Priority, *token).ok(); });
  EXPECT_EQ(priority.wait_for(150ms), std::future_status::timeout);
  running.pop_back();
  EXPECT_TRUE(priority.get());
  running.clear();
  EXPECT_EQ(admission.snapshot(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST_F(ReadGovernanceTest, a_read_takes_its_place_from_the_handle_it_is_given_and_no_other) {
  using Places = std::pair<std::uint64_t, std::uint64_t>;
  const auto own = std::make_shared<local_core_adapter::LocalCoreHandle>();
  // The read gate is the handle's own: this one opens as the fixture's did.
  catalog_init_gate::set_quietly(*own, catalog_init_gate::state(*core_));
  auto places_during_read = [&](auto read) {
    std::pair<Places, Places> seen;
    read([&](sqlite::Database&) -> Result<json> {
      seen = {catalog_read_admission_snapshot(*own), catalog_read_admission_snapshot(*core_)};
      return json(1);
    });
    return seen;
  };
  const auto sync = places_during_read([&](JsonOperation operation) {
    ASSERT_TRUE(governed_catalog_read_sync<json>(*own, ReadClass::Normal, ReadCancellation::make(), operation).ok());
  });
  const auto async = places_during_read([&](JsonOperation operation) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto answered = promise->get_future();
    governed_catalog_read_async(own, flights_, *runtime_, "get_test", "own", 10s, ReadClass::Priority, std::move(operation),
                                [promise](Result<json> outcome) { promise->set_value(std::move(outcome)); });
    ASSERT_TRUE(answered.get().ok());
  });
  for (const auto& [own_places, program_places] : {sync, async}) {
    EXPECT_EQ(own_places, (Places{1, 0}));
    EXPECT_EQ(program_places, (Places{0, 0}));
  }
  // The asynchronous read answers before its worker lets go of the place.
  const auto given_back = [&] { return catalog_read_admission_snapshot(*own) == Places{0, 0}; };
  for (int i = 0; i < 200 && !given_back(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(catalog_read_admission_snapshot(*own), (Places{0, 0})) << "the place is given back";
}

TEST_F(ReadGovernanceTest, identical_concurrent_reads_share_one_read_and_other_keys_read_apart) {
  std::atomic<int> reads{0};
  auto slow = [&reads](sqlite::Database& db) -> Result<json> {
    reads.fetch_add(1);
    std::this_thread::sleep_for(200ms);
    auto one = db.query_one<std::int64_t>("SELECT 1");
    if (!one) return std::move(one).error();
    return json{{"value", *one}};
  };
  auto first = read_async("page=1", 5s, slow);
  auto second = read_async("page=1", 5s, slow);
  auto other = read_async("page=2", 5s, slow);
  auto a = first.get(), b = second.get(), c = other.get();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(single_flight_keys_in_flight(*flights_), 0u);
}

TEST_F(ReadGovernanceTest, the_value_becomes_text_only_for_a_flight_someone_joined) {
  // A value JSON text cannot carry (a string that is not UTF-8) shows whether the leader made
  // text: it fails only when a waiter needs it, and then for the leader and the waiter alike.
  for (const bool with_waiter : {false, true}) {
    SCOPED_TRACE(with_waiter ? "a waiter joined" : "no waiter");
    std::promise<void> release;
    auto released = release.get_future().share();
    auto not_text = [released](sqlite::Database&) -> Result<json> {
      released.wait();
      return json{{"title", std::string("\xff\xfe")}};
    };
    auto leader = read_async("not-text", 5s, not_text);
    std::optional<std::future<Result<json>>> waiter;
    if (with_waiter) waiter = read_async("not-text", 5s, not_text);
    release.set_value();
    auto led = leader.get();
    if (!with_waiter) {
      ASSERT_TRUE(led.ok()) << led.error().message;
      EXPECT_EQ((*led)["title"], std::string("\xff\xfe"));
    } else {
      ASSERT_FALSE(led.ok());
      EXPECT_TRUE(led.error().message.starts_with("single-flight serialize failed: ")) << led.error().message;
      auto waited = waiter->get();
      ASSERT_FALSE(waited.ok());
      EXPECT_EQ(waited.error().message, led.error().message);
    }
    EXPECT_EQ(single_flight_keys_in_flight(*flights_), 0u);
  }
}

TEST_F(ReadGovernanceTest, a_read_past_its_time_limit_is_interrupted_and_every_waiter_gets_the_time_out) {
  std::promise<std::string> query_outcome;
  auto endless = [&query_outcome](sqlite::Database& db) -> Result<json> {
    auto counted = db.query_one<std::int64_t>(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
    query_outcome.set_value(counted ? std::string("finished") : counted.error().message);
    if (!counted) return std::move(counted).error();
    return json(*counted);
  };
  auto leader = read_async("endless", 300ms, endless);
  auto waiter = read_async("endless", 300ms, endless);
  auto led = leader.get(), waited = waiter.get();
  ASSERT_FALSE(led.ok());
  EXPECT_EQ(led.error().message, "get_test timed out after 0s — work cancelled");
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, led.error().message);
  // The query itself stops at its next check instead of running on.
  auto stopped = query_outcome.get_future();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_NE(stopped.get(), "finished");
  EXPECT_GT(cancelled_reads(core()), 0u);
  EXPECT_EQ(single_flight_keys_in_flight(*flights_), 0u);
}

TEST_F(ReadGovernanceTest, a_kept_connection_sees_later_commits_and_is_never_used_on_a_replaced_catalogue) {
  auto folders = [this] {
    return governed_catalog_read_sync<std::int64_t>(*core_, ReadClass::Normal, ReadCancellation::make(), [](sqlite::Database& db) {
      return db.query_one<std::int64_t>("SELECT COUNT(*) FROM folders");
    });
  };
  auto add_folder = [this](const std::string& path) {
    auto engine = local_core_adapter::local_core(core());
    ASSERT_TRUE(engine.ok());
    auto added = (*engine)->with_write_connection(
        [&](sqlite::Database& db) { return db.execute("INSERT INTO folders(path) VALUES (?1)", path); });
    ASSERT_TRUE(added.ok()) << added.error().message;
  };
  ASSERT_EQ(*folders(), 0);
  add_folder("/music/a");
  EXPECT_EQ(*folders(), 1) << "a commit after the connection was kept is seen";

  // A read stopped by its time limit: its connection was interrupted and is not kept, so the
  // next read is not stopped by that interrupt.
  auto endless = read_async("endless", 200ms, [](sqlite::Database& db) -> Result<json> {
    auto counted = db.query_one<std::int64_t>("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
    if (!counted) return std::move(counted).error();
    return json(*counted);
  });
  ASSERT_FALSE(endless.get().ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*folders(), 1);

  // The catalogue moved aside and a new one made at its path, as a wipe does.
  const auto path = local_core_adapter::local_core_db_path();
  local_core_adapter::reset_for_tests(core());
  commands::reset_library_write_initialized(core());
  for (const char* side : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::rename(path.string() + side, path.string() + ".old" + side, ignored);
  }
  ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
  EXPECT_EQ(*folders(), 0) << "the new catalogue is read, not the file the kept connection had open";
}

TEST_F(ReadGovernanceTest, a_leader_dropped_before_it_runs_frees_its_key_and_answers_its_waiters) {
  // A blocking pool busy with one long job, then a stop: the queued read never runs.
  runtime_ = std::make_unique<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  runtime_->post_blocking([released] { released.wait(); });
  auto leader = read_async("dropped", 60s, [](sqlite::Database&) -> Result<json> { return json(1); });
  auto waiter = read_async("dropped", 60s, [](sqlite::Database&) -> Result<json> { return json(2); });
  EXPECT_EQ(single_flight_keys_in_flight(*flights_), 1u);
  // The pool stops while the busy job holds its only thread, so the queued read never runs.
  runtime::blocking_pool(*runtime_).stop();
  release.set_value();
  runtime_->shutdown();
  runtime_.reset();
  ASSERT_EQ(leader.wait_for(5s), std::future_status::ready);
  auto led = leader.get();
  ASSERT_FALSE(led.ok());
  EXPECT_TRUE(led.error().message.starts_with("get_test task join: ")) << led.error().message;
  auto waited = waiter.get();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(single_flight_keys_in_flight(*flights_), 0u);
}

TEST_F(ReadGovernanceTest, the_read_pressure_gauge_counts_the_writers_in_the_queue) {
  const auto watch = discovery_test::watch_diagnostic_log();
  {
    auto writer = bounded_writer::WriteQueueGuard::acquire_inner(core(),
                                                                 bounded_writer::kMutationLabel);
    ASSERT_TRUE(writer.ok());
    log_catalog_read_pressure_gauge(*core_, "writer_held");
  }
  log_catalog_read_pressure_gauge(*core_, "writer_gone");
  const auto held = watch.lines_with("writer_held");
  const auto gone = watch.lines_with("writer_gone");
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(json::parse(held[0])["data"]["writer_queue_depth"], 1) << held[0];
  EXPECT_EQ(json::parse(gone[0])["data"]["writer_queue_depth"], 0) << gone[0];
}

TEST(ListParams, decoding_table) {
  struct Case {
    const char* text;
    bool accepted;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
  };
  const Case cases[] = {
      {"null", true, std::nullopt, std::nullopt},
      {R"({"limit": 50, "unknown": 1})", true, 50, std::nullopt},
      {R"({"limit": -1})", false, std::nullopt, std::nullopt},
      {R"({"limit": 4294967296})", false, std::nullopt, std::nullopt},
      {R"({"sort": 3})", false, std::nullopt, std::nullopt},
      {"[0, 100, null, null, null]", true, 100, 0},
      {"[0, 100, null, null]", false, std::nullopt, std::nullopt},
      {"\"text\"", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.text);
    auto decoded = contracts::decode_list_params(&value);
    ASSERT_EQ(decoded.ok(), c.accepted) << c.text;
    if (!decoded.ok()) {
      EXPECT_NE(decoded.error().message.find("struct LocalLibraryListParams"), std::string::npos) << c.text;
      continue;
    }
    if (!*decoded) continue;
    EXPECT_EQ((*decoded)->limit, c.limit) << c.text;
    EXPECT_EQ((*decoded)->offset, c.offset) << c.text;
  }
  EXPECT_FALSE(contracts::decode_search_params(json::parse(R"({"limit": 3})")).ok());
  EXPECT_TRUE(contracts::decode_search_params(json::parse(R"(["q", null, 5, null])")).ok());
  EXPECT_FALSE(contracts::decode_search_params(json::parse(R"(["q", null, 5])")).ok());
}

}  // namespace
}  // namespace corvane::local_library::read_governance
