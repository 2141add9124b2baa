#pragma once
// The tag reads of the files a first walk finds, on a few threads beside the walk, so that each
// file is written once, tags and all. Each read runs on its thread; its time limit is kept by
// whoever waits for it, which gives up a thread whose read overran (the file then gets what an
// overrun read yields) and starts another in its place. The owner waits for its threads before
// it goes; a thread given up holds only the shared state and the engine handle it reads with.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane-local/jobs/handlers.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

class WalkTagReads;

// One file's read: finished once `done` is set.
struct PendingTagRead {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;                                // guarded by mutex
  std::optional<jobs::TagDecodeResult> result;      // guarded by mutex
  // The threads a queued read waits for; woken by whoever waits for it (see settle_tag_read).
  WalkTagReads* reads = nullptr;
};

class WalkTagReads {
 public:
  WalkTagReads(const LocalLibrary& library, std::shared_ptr<jobs::JobHandlers> handlers, unsigned threads,
               std::chrono::nanoseconds read_limit);
  // Reads not started yet finish as not read; a read running is waited for at most until its limit.
  ~WalkTagReads();
  WalkTagReads(const WalkTagReads&) = delete;
  WalkTagReads& operator=(const WalkTagReads&) = delete;

  // Queues the read of the file at `path` (its storage path); with no thread to read it, reads it here.
  std::shared_ptr<PendingTagRead> queue(std::string path);
  // Gives up every thread whose read has run past its limit (its file gets the overrun's outcome)
  // and answers when the next running read reaches its limit.
  std::chrono::steady_clock::time_point give_up_overrun_reads();

  struct Shared;  // with the threads; a thread given up keeps it

 private:
  std::shared_ptr<Shared> shared_;
};

// Waits for the read, keeping its time limit, and takes what it gave.
jobs::TagDecodeResult settle_tag_read(PendingTagRead& pending);

}  // namespace corvane::local::scanner
