#pragma once
// The directory checks still running, by path: a later check of the same path waits for the
// same answer. A check that outlives its time limit keeps running on its own thread, so that
// thread holds this record by `shared_ptr`: whoever built it may be gone when the check ends.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::source_health {

struct PendingCheck;

struct PendingAccessChecks {
  std::mutex mutex;  // guards by_path
  std::map<std::string, std::shared_ptr<PendingCheck>> by_path;
};

}  // namespace corvane::source_health
