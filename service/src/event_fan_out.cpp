#include "event_fan_out.hpp"

#include <boost/asio/post.hpp>

#include "common/thread_name.hpp"

namespace corvane::service_ipc {

EventFanOut::EventFanOut() {
  context_.emplace(1);
  work_.emplace(boost::asio::make_work_guard(*context_));
  thread_ = std::jthread([this] {
    thread_name::set_current("ipc-fan-out");
    context_->run();
  });
}

EventFanOut::~EventFanOut() { stop(); }

void EventFanOut::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  boost::asio::post(*context_, std::move(work));
}

void EventFanOut::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // No post reaches the context from here on.
  work_.reset();
  context_->stop();
  if (thread_.joinable()) thread_.join();
  // The work left queued holds its writers (and through them this object): dropped here, so
  // nothing keeps the other alive.
  context_.reset();
}

}  // namespace corvane::service_ipc
