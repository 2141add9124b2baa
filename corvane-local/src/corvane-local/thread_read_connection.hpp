#pragma once
// A thread's own read connection to a catalogue. While one lives on a thread, the library's
// read connection taken on that thread for the same catalogue is this one, so that threads
// looking rows up side by side (the scan drain's workers) do not queue on the shared one.

#include <filesystem>
#include <memory>

#include "corvane-local/library.hpp"

namespace corvane::local {

class ThreadReadConnection {
 public:
  // Opens the connection; when that fails the thread keeps using the shared one.
  explicit ThreadReadConnection(const std::filesystem::path& db_path);
  ~ThreadReadConnection();
  ThreadReadConnection(const ThreadReadConnection&) = delete;
  ThreadReadConnection& operator=(const ThreadReadConnection&) = delete;

  // The connection this thread holds for the catalogue at `db_path`, if any.
  static ConnectionMutex* of_this_thread(const std::filesystem::path& db_path);

 private:
  std::filesystem::path db_path_;
  std::unique_ptr<ConnectionMutex> connection_;
  ThreadReadConnection* previous_ = nullptr;
};

}  // namespace corvane::local
