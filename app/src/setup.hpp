#pragma once
// The setup hook: run once by the shell when its event loop starts. It creates and registers
// the shared state, prepares the main window, writes the start-up beacons and starts every
// long-running task, in a fixed order. It never fails and awaits nothing.

#include <memory>

#include "platform/shell.hpp"
#include "tunnel_child_slot.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::app {

struct SetupInputs {
  std::shared_ptr<TunnelChildSlot> tunnel_child_slot;
  // The shell's async runtime: every task started here runs on it.
  std::shared_ptr<runtime::Runtime> runtime;
};

void run_setup(const platform::shell::AppHandle& app, const SetupInputs& inputs);

// "Corvane Connector started — v<version> on <os> <arch>" and its data.
struct StartBeacon {
  std::string message;
  std::string os;
  std::string arch;
};
StartBeacon start_beacon_text();

}  // namespace corvane::app
