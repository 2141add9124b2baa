#pragma once
// The application's subscription to the background service's events: one connection that
// sent "subscribe_events", its lines passed on to the web view, reconnected after the service
// went away (a restart, a crash, a replacement).

#include <thread>

namespace corvane::app::service_subscription {

// Runs the subscriber thread from construction; the thread is stopped and joined when the
// owner goes (within a fraction of a second, connected or not).
class ServiceSubscription {
 public:
  ServiceSubscription();
  ~ServiceSubscription();
  ServiceSubscription(const ServiceSubscription&) = delete;
  ServiceSubscription& operator=(const ServiceSubscription&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace corvane::app::service_subscription
