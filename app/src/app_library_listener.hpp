#pragma once
// The app's answer to the library engine: the background service is reached through the
// service manager (a catalogue reset restarts it when it owns the engine), and the service's
// readiness counts as a start-up milestone.

#include "service_control/library_service_listener.hpp"

namespace corvane::app {

class AppLibraryListener final : public library_service_listener::ServiceControlLibraryListener {
 public:
  void record_service_ready() override;
};

}  // namespace corvane::app
