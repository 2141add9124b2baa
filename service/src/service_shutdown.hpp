#pragma once
// How the service learns that it is to stop: SIGINT, SIGTERM, or "prepare_shutdown" on its
// socket. The shutdown watch is the only link from the socket to the end of the run.

#include <functional>
#include <string_view>
#include <utility>

#include "common/watch.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::service_shutdown {

enum class ShutdownCause { None, Sigint, Sigterm, Watch };

// The run's shutdown watch. The run builds one before the socket server starts, so that no
// "prepare_shutdown" is lost. Any thread may request; the first cause decides the line and
// later ones change nothing.
class ShutdownWatch {
 public:
  // `engine_release` releases the library engine before a hand-off; it runs on the thread of
  // every request made through the socket. May be empty.
  explicit ShutdownWatch(std::function<void()> engine_release);

  // "[ServiceShutdown] prepare reason={}", the engine release, then the watch. Never fails.
  void request(std::string_view reason);

  // Listens for SIGINT and SIGTERM on the runtime from now on. Called before the socket
  // answers: a service that says it runs must stop cleanly on a signal. The listeners hold the
  // watch's sender, not this object.
  void listen_for_signals(runtime::Runtime& runtime);

  // Blocks until a cause arrives; logs the cause's line and returns it.
  ShutdownCause wait();

 private:
  ShutdownWatch(std::pair<watch::Sender<ShutdownCause>, watch::Receiver<ShutdownCause>> channel,
                std::function<void()> engine_release);

  watch::Sender<ShutdownCause> sender_;
  watch::Receiver<ShutdownCause> receiver_;
  const std::function<void()> engine_release_;
};

}  // namespace corvane::service_shutdown
