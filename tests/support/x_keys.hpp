#pragma once
// Typing into a window of a private X display the way a user would: the window is found by its
// title, given the input focus and the pointer, and the key goes through XTest. Xlib stays in
// x_keys.cpp: its macros clash with the project's names.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::testing {

enum class Key { Return, Escape, CtrlF };

class XDisplayConnection {
 public:
  using WindowId = std::uint64_t;

  explicit XDisplayConnection(const std::string& name);
  ~XDisplayConnection();
  XDisplayConnection(const XDisplayConnection&) = delete;
  XDisplayConnection& operator=(const XDisplayConnection&) = delete;

  bool ok() const { return display_ != nullptr; }

  // A top-level window whose _NET_WM_NAME is `title`; a mapped one unless `also_hidden`.
  std::optional<WindowId> find_window(const std::string& title, bool also_hidden = false);
  bool is_viewable(WindowId window);
  // What a window manager's close button sends: WM_DELETE_WINDOW.
  bool request_close(WindowId window);
  std::optional<WindowId> wait_for_window(const std::string& title, std::chrono::milliseconds limit);

  // Focuses the window, moves the pointer into it and presses and releases `key` (with its
  // modifier held around it).
  bool press_key_in(WindowId window, Key key);

 private:
  void* display_;
};

}  // namespace corvane::testing
