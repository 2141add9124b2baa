#include "service_shutdown.hpp"

#include <csignal>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "common/asio_runtime.hpp"
#include "logging/logging.hpp"

namespace corvane::service_shutdown {
namespace {

constexpr std::string_view kShutdownTarget = "corvane_connector_core::service_shutdown";
constexpr std::string_view kServiceTarget = "corvane_service";

void raise_cause(watch::Sender<ShutdownCause>& sender, ShutdownCause cause) {
  sender.send_modify([cause](ShutdownCause& current) {
    if (current == ShutdownCause::None) current = cause;
  });
}

void arm(const std::shared_ptr<boost::asio::signal_set>& signals, watch::Sender<ShutdownCause> sender) {
  // Re-armed after every signal: once listened for, SIGINT and SIGTERM stay caught for the rest
  // of the run, so a second SIGTERM during the shutdown sequence changes nothing.
  signals->async_wait([signals, sender](const boost::system::error_code& wait_error, int signal_number) mutable {
    if (wait_error) return;
    raise_cause(sender, signal_number == SIGINT ? ShutdownCause::Sigint : ShutdownCause::Sigterm);
    arm(signals, sender);
  });
}

}  // namespace

ShutdownWatch::ShutdownWatch(std::function<void()> engine_release)
    : ShutdownWatch(watch::channel<ShutdownCause>(ShutdownCause::None), std::move(engine_release)) {}

ShutdownWatch::ShutdownWatch(std::pair<watch::Sender<ShutdownCause>, watch::Receiver<ShutdownCause>> channel,
                             std::function<void()> engine_release)
    : sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)),
      engine_release_(std::move(engine_release)) {}

void ShutdownWatch::request(std::string_view reason) {
  CORVANE_LOG_INFO(kShutdownTarget, "[ServiceShutdown] prepare reason={}", reason);
  if (engine_release_) engine_release_();
  raise_cause(sender_, ShutdownCause::Watch);
}

void ShutdownWatch::listen_for_signals(runtime::Runtime& runtime) {
  auto signals = std::make_shared<boost::asio::signal_set>(runtime::io_context(runtime));
  boost::system::error_code error;
  signals->add(SIGTERM, error);
  if (error) throw std::runtime_error("failed to register SIGTERM");
  signals->add(SIGINT, error);
  if (error) raise_cause(sender_, ShutdownCause::Sigint);
  arm(signals, sender_);
}

ShutdownCause ShutdownWatch::wait() {
  ShutdownCause cause = receiver_.get();
  while (cause == ShutdownCause::None) {
    if (receiver_.wait_for(std::chrono::hours(24)) == watch::WaitResult::Closed) break;
    cause = receiver_.get();
  }
  switch (cause) {
    case ShutdownCause::Sigint: CORVANE_LOG_INFO(kServiceTarget, "[Service] SIGINT received"); break;
    case ShutdownCause::Sigterm: CORVANE_LOG_INFO(kServiceTarget, "[Service] SIGTERM received"); break;
    default: CORVANE_LOG_INFO(kServiceTarget, "[Service] prepare_shutdown received"); break;
  }
  return cause;
}

}  // namespace corvane::service_shutdown
