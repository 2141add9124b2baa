#pragma once
// The shell's side of the transport events: an event reaches the main page through the
// shell's emit, and only while that page has finished loading; during a load (a reload, a
// navigation) or without a main window it goes to the core's queue, which the next finished
// load of the main page replays. Readiness is tracked and decided on the main thread, so an
// event is either delivered or queued, never both and never lost in between.

#include <string>

#include "platform/shell.hpp"

namespace corvane::app::transport_event_bridge {

// Installs the delivery into the core; the main window exists from here on.
void install(const platform::shell::AppHandle& app);
// A script for the main page that must reach a loaded page once: evaluated at once while the
// main page is loaded, else kept (a newer script replaces a kept one) and evaluated when the
// next load of the main page finishes. Any thread.
void eval_when_main_page_ready(std::string script);
// Page loads of the main window (main thread).
void on_main_page_load(const platform::shell::PageLoadEvent& event);
// Events of the main window (main thread).
void on_main_window_event(const platform::shell::WindowEvent& event);

}  // namespace corvane::app::transport_event_bridge
