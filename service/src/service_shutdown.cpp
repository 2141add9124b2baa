#include "service_shutdown.hpp"

#include <csignal>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>

#include <boost/asio/signal_set.hpp>

#include "common/asio_runtime.hpp"
#include "logging/logging.hpp"

namespace corvane::service_shutdown {
namespace {

constexpr std::string_view kShutdownTarget = "corvane_connector_core::service_shutdown";
constexpr std::string_view kServiceTarget = "corvane_service";

struct Slots {
  std::mutex mutex;
  std::optional<watch::Sender<ShutdownCause>> sender;  // guarded by mutex
  std::function<void()> engine_release;                // guarded by mutex
};

Slots& slots() {
  static Slots instance;
  return instance;
}

void raise_cause(ShutdownCause cause) {
  std::optional<watch::Sender<ShutdownCause>> sender;
  {
    std::lock_guard lock(slots().mutex);
    sender = slots().sender;
  }
  if (!sender) return;
  // The first cause decides the line; later ones change nothing.
  sender->send_modify([cause](ShutdownCause& current) {
    if (current == ShutdownCause::None) current = cause;
  });
}

}  // namespace

watch::Receiver<ShutdownCause> init_shutdown_watch() {
  auto [sender, receiver] = watch::channel<ShutdownCause>(ShutdownCause::None);
  std::lock_guard lock(slots().mutex);
  if (!slots().sender) slots().sender = std::move(sender);
  return std::move(receiver);
}

void request_service_shutdown(std::string_view reason) {
  CORVANE_LOG_INFO(kShutdownTarget, "[ServiceShutdown] prepare reason={}", reason);
  std::function<void()> release;
  {
    std::lock_guard lock(slots().mutex);
    release = slots().engine_release;
  }
  if (release) release();
  raise_cause(ShutdownCause::Watch);
}

void set_engine_handoff_release(std::function<void()> release) {
  std::lock_guard lock(slots().mutex);
  slots().engine_release = std::move(release);
}

static void arm(const std::shared_ptr<boost::asio::signal_set>& signals) {
  // Re-armed after every signal: once listened for, SIGINT and SIGTERM stay caught for the rest
  // of the run, so a second SIGTERM during the shutdown sequence changes nothing.
  signals->async_wait([signals](const boost::system::error_code& wait_error, int signal_number) {
    if (wait_error) return;
    raise_cause(signal_number == SIGINT ? ShutdownCause::Sigint : ShutdownCause::Sigterm);
    arm(signals);
  });
}

void listen_for_shutdown_signals(runtime::Runtime& runtime) {
  auto signals = std::make_shared<boost::asio::signal_set>(runtime::io_context(runtime));
  boost::system::error_code error;
  signals->add(SIGTERM, error);
  if (error) throw std::runtime_error("failed to register SIGTERM");
  signals->add(SIGINT, error);
  if (error) raise_cause(ShutdownCause::Sigint);
  arm(signals);
}

ShutdownCause wait_for_shutdown(watch::Receiver<ShutdownCause>& receiver) {
  ShutdownCause cause = receiver.get();
  while (cause == ShutdownCause::None) {
    if (receiver.wait_for(std::chrono::hours(24)) == watch::WaitResult::Closed) break;
    cause = receiver.get();
  }
  switch (cause) {
    case ShutdownCause::Sigint: CORVANE_LOG_INFO(kServiceTarget, "[Service] SIGINT received"); break;
    case ShutdownCause::Sigterm: CORVANE_LOG_INFO(kServiceTarget, "[Service] SIGTERM received"); break;
    default: CORVANE_LOG_INFO(kServiceTarget, "[Service] prepare_shutdown received"); break;
  }
  return cause;
}

}  // namespace corvane::service_shutdown
