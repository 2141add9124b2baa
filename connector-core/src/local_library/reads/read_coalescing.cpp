// Coalescing of identical concurrent reads and the time-limited asynchronous form.

#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_governance.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::read_governance {

class SingleFlightEntry {
 public:
  // Stores the outcome once and hands it to every waiter registered so far.
  void publish(FlightOutcome outcome) {
    std::vector<std::function<void(const FlightOutcome&)>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
      waiting.swap(waiters_);
    }
    for (auto& waiter : waiting) waiter(*outcome_);
  }
  void wait(std::function<void(const FlightOutcome&)> on_outcome) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        waiters_.push_back(std::move(on_outcome));
        return;
      }
    }
    on_outcome(*outcome_);
  }
  // Called with the flights' mutex held, when a caller finds the entry's key claimed.
  void join() {
    std::lock_guard lock(mutex_);
    ++joined_;
  }
  // Called with the flights' mutex held: how many callers have joined as waiters so far.
  std::size_t joined() {
    std::lock_guard lock(mutex_);
    return joined_;
  }

 private:
  std::mutex mutex_;  // guards outcome_, waiters_ and joined_; the outcome never changes once set
  std::optional<FlightOutcome> outcome_;
  std::vector<std::function<void(const FlightOutcome&)>> waiters_;
  std::size_t joined_ = 0;  // callers that became waiters, registered with wait() or about to be
};

namespace {

Result<nlohmann::json> outcome_to_result(const FlightOutcome& outcome) {
  if (!outcome.success) return Error(outcome.text);
  try {
    return nlohmann::json::parse(outcome.text);
  } catch (const nlohmann::json::exception& error) {
    return Error(std::string("single-flight deserialize failed: ") + error.what());
  }
}

// The leader's claim on its key. Whatever ends the read (its value, its error, the time
// limit, an exception in the task, or the task being dropped unrun when the runtime stops),
// the first of them publishes, frees the key and answers the leader's caller; the rest are
// ignored. So no key stays claimed and no waiter waits without bound.
class LeaderFlight {
 public:
  LeaderFlight(std::shared_ptr<local_core_adapter::LocalCoreHandle> core, std::shared_ptr<ReadFlights> flights,
               std::string label, std::string key, std::shared_ptr<SingleFlightEntry> entry, Token token,
               JsonCallback done)
      : core_(std::move(core)), flights_(std::move(flights)), label_(std::move(label)), key_(std::move(key)),
        entry_(std::move(entry)), token_(std::move(token)), done_(std::move(done)) {}
  LeaderFlight(const LeaderFlight&) = delete;
  LeaderFlight& operator=(const LeaderFlight&) = delete;
  ~LeaderFlight() {
    if (!finished_.load()) abandon(fmt::format("{} task join: read task dropped before it answered", label_));
  }

  const std::string& label() const { return label_; }
  ReadFlights& flights() { return *flights_; }
  ReadCancellation& token() { return *token_; }
  void set_timer(runtime::TimerHandle timer) {
    std::lock_guard lock(timer_mutex_);
    timer_ = std::move(timer);
  }

  void finish(Result<nlohmann::json> result) {
    if (finished_.exchange(true)) return;
    {
      std::lock_guard lock(timer_mutex_);
      timer_.cancel();
    }
    // Nobody to share a value with: the caller gets it as it is, without the text a waiter
    // would need.
    if (result && end_flight_without_waiters(*flights_, key_, entry_)) return done_(std::move(result));
    FlightOutcome outcome;
    if (result) {
      try {
        outcome = {true, result->dump()};
      } catch (const nlohmann::json::exception& error) {
        result = Error(std::string("single-flight serialize failed: ") + error.what());
        outcome = {false, result.error().message};
      }
    } else {
      outcome = {false, result.error().message};
    }
    publish_single_flight(*flights_, key_, entry_, std::move(outcome));
    done_(std::move(result));
  }

  // Ends the flight with an error while the read may still run: it is cancelled and its own
  // connection interrupted, and its late result is dropped.
  void abandon(std::string error_text) {
    if (finished_.load()) return;
    token_->cancel();
    note_cancelled_read(*core_);
    finish(Error(std::move(error_text)));
  }

 private:
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> core_;  // counts the abandoned read
  const std::shared_ptr<ReadFlights> flights_;
  const std::string label_;
  const std::string key_;
  const std::shared_ptr<SingleFlightEntry> entry_;
  const Token token_;
  const JsonCallback done_;
  std::atomic<bool> finished_{false};
  std::mutex timer_mutex_;  // guards timer_
  runtime::TimerHandle timer_;
};

}  // namespace

std::pair<bool, std::shared_ptr<SingleFlightEntry>> try_claim_single_flight(ReadFlights& flights, const std::string& key) {
  auto fresh = std::make_shared<SingleFlightEntry>();
  std::lock_guard lock(flights.mutex);
  auto [found, inserted] = flights.by_key.try_emplace(key, fresh);
  if (!inserted) {
    found->second->join();
    return {true, found->second};
  }
  return {false, fresh};
}

bool end_flight_without_waiters(ReadFlights& flights, const std::string& key, const std::shared_ptr<SingleFlightEntry>& entry) {
  // Decided under the map's lock, where callers join: once the key is gone, a later caller
  // starts a read of its own instead of waiting on this entry.
  std::lock_guard lock(flights.mutex);
  if (entry->joined() > 0) return false;
  auto found = flights.by_key.find(key);
  if (found != flights.by_key.end() && found->second == entry) flights.by_key.erase(found);
  return true;
}

void publish_single_flight(ReadFlights& flights, const std::string& key, const std::shared_ptr<SingleFlightEntry>& entry, FlightOutcome outcome) {
  entry->publish(std::move(outcome));
  std::lock_guard lock(flights.mutex);
  auto found = flights.by_key.find(key);
  if (found != flights.by_key.end() && found->second == entry) flights.by_key.erase(found);
}

void wait_single_flight_entry(const std::shared_ptr<SingleFlightEntry>& entry,
                              std::function<void(const FlightOutcome&)> on_outcome) {
  entry->wait(std::move(on_outcome));
}

std::size_t single_flight_keys_in_flight(ReadFlights& flights) {
  std::lock_guard lock(flights.mutex);
  return flights.by_key.size();
}

std::size_t single_flight_waiters(ReadFlights& flights, const std::string& key) {
  std::lock_guard lock(flights.mutex);
  const auto found = flights.by_key.find(key);
  return found == flights.by_key.end() ? 0 : found->second->joined();
}

void governed_catalog_read_async(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                 const std::shared_ptr<ReadFlights>& flights, runtime::Runtime& runtime, std::string label,
                                 std::string key, std::chrono::milliseconds time_limit, ReadClass read_class, JsonOperation operation,
                                 JsonCallback done) {
  if (auto gate = check_read_gate(*core); !gate) return done(std::move(gate).error());
  const std::string flight_key = fmt::format("{}:{}", label, key);
  auto [is_waiter, entry] = try_claim_single_flight(*flights, flight_key);
  if (is_waiter) {
    return wait_single_flight_entry(entry, [done = std::move(done)](const FlightOutcome& outcome) {
      done(outcome_to_result(outcome));
    });
  }
  auto flight = std::make_shared<LeaderFlight>(core, flights, std::move(label), flight_key, entry,
                                               ReadCancellation::make(), std::move(done));
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
  std::weak_ptr<LeaderFlight> watched = flight;
  flight->set_timer(runtime.run_after(
      time_limit,
      [watched, seconds] {
        auto timed_out = watched.lock();
        if (!timed_out) return;
        log_read_timeout(timed_out->flights(), timed_out->label(), seconds);
        timed_out->abandon(fmt::format("{} timed out after {}s — work cancelled", timed_out->label(), seconds));
      },
      "catalog read time limit"));
  runtime.post_blocking(
      [core = std::move(core), flight, read_class, operation = std::move(operation)] {
        try {
          if (auto gate = check_read_gate(*core); !gate) return flight->finish(std::move(gate).error());
          auto admitted = AdmissionGuard::enter(*core, read_class, flight->token());
          if (!admitted) return flight->finish(std::move(admitted).error());
          std::optional<nlohmann::json> value;
          Status ran = pool_catalog_read_step(*core, flight->token(), [&](sqlite::Database& db) -> Status {
            auto got = operation(db);
            if (!got) return std::move(got).error();
            value = std::move(*got);
            return {};
          });
          if (!ran) return flight->finish(std::move(ran).error());
          flight->finish(std::move(*value));
        } catch (const std::exception& error) {
          flight->abandon(fmt::format("{} task join: {}", flight->label(), error.what()));
        }
      },
      "catalog read");
}

}  // namespace corvane::local_library::read_governance
