#pragma once
// The shell's side of the transport events: an event reaches the main page through the
// shell's emit, and only while that page has finished loading; during a load (a reload, a
// navigation) or without a main window it goes to the core's queue, which the next finished
// load of the main page replays. Readiness is tracked and decided on the main thread, so an
// event is either delivered or queued, never both and never lost in between.

#include "platform/shell.hpp"

namespace corvane::app::transport_event_bridge {

// Installs the delivery into the core; the main window exists from here on.
void install(const platform::shell::AppHandle& app);
// Page loads of the main window (main thread).
void on_main_page_load(const platform::shell::PageLoadEvent& event);
// Events of the main window (main thread).
void on_main_window_event(const platform::shell::WindowEvent& event);

}  // namespace corvane::app::transport_event_bridge
