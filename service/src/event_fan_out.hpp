#pragma once
// The thread the socket server writes its subscribers' event lines on. A broadcast then costs
// the thread that made it one hand-over however many subscribers listen (each socket write
// wakes a reader, which is what costs), and the server's own threads answer the next client
// meanwhile. The service builds it, hands it to the server and stops it on its way out.

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::service_ipc {

class EventFanOut {
 public:
  EventFanOut();
  // Stops, if the owner has not yet.
  ~EventFanOut();
  EventFanOut(const EventFanOut&) = delete;
  EventFanOut& operator=(const EventFanOut&) = delete;

  // Runs `work` on the fan-out thread, after the work posted before it. Any thread. Dropped
  // once stopped.
  void post(std::function<void()> work);

  // Ends the thread and drops the work not yet run. Idempotent. Only the owner calls it, never
  // the fan-out thread.
  void stop();

 private:
  std::mutex mutex_;  // guards stopped_ and the context's presence for post()
  bool stopped_ = false;
  std::optional<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::jthread thread_;
};

}  // namespace corvane::service_ipc
