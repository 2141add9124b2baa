#pragma once
// The application's subscription to the background service's events: one connection that
// sent "subscribe_events", its lines passed on to the web view, reconnected after the service
// went away (a restart, a crash, a replacement).

namespace corvane::app::service_subscription {

// Starts the subscriber thread once; it runs until the process ends.
void start();

}  // namespace corvane::app::service_subscription
