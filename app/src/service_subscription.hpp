#pragma once
// The application's subscription to the background service's events: one connection that
// sent "subscribe_events", its lines passed on to the web view, reconnected after the service
// went away (a restart, a crash, a replacement).

#include <memory>
#include <thread>

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::app::service_subscription {

// Runs the subscriber thread from construction; the thread is stopped and joined when the
// owner goes (within a fraction of a second, connected or not). The events go to the event
// delivery of the app's transport side, which it holds while its thread runs.
class ServiceSubscription {
 public:
  explicit ServiceSubscription(std::shared_ptr<transport::TransportAreas> transport);
  ~ServiceSubscription();
  ServiceSubscription(const ServiceSubscription&) = delete;
  ServiceSubscription& operator=(const ServiceSubscription&) = delete;

 private:
  const std::shared_ptr<transport::TransportAreas> transport_;
  std::jthread thread_;
};

}  // namespace corvane::app::service_subscription
