#include "support/x_keys.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace corvane::testing {
namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// A window of the app can go away between the tree query and the next request about it. Xlib's
// default handler ends the whole test program on that BadWindow; this one lets the request fail,
// and each caller checks the request's result.
int ignore_request_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplayConnection::XDisplayConnection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
  XSetErrorHandler(ignore_request_error);
}

XDisplayConnection::~XDisplayConnection() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::optional<XDisplayConnection::WindowId> XDisplayConnection::find_window(const std::string& title,
                                                                             bool also_hidden) {
  Display* display = as_display(display_);
  if (display == nullptr) return std::nullopt;
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<WindowId> found;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (!also_hidden && attributes.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &value) == Success &&
        value != nullptr) {
      if (std::string(reinterpret_cast<char*>(value), items) == title) found = children[i];
      XFree(value);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<XDisplayConnection::WindowId> XDisplayConnection::wait_for_window(const std::string& title,
                                                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = find_window(title)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return find_window(title);
}

bool XDisplayConnection::is_viewable(WindowId window) {
  XWindowAttributes attributes{};
  Display* display = as_display(display_);
  return display != nullptr && XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

bool XDisplayConnection::request_close(WindowId window) {
  Display* display = as_display(display_);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XSync(display, False);
  return sent;
}

bool XDisplayConnection::press_key_in(WindowId window, Key key) {
  Display* display = as_display(display_);
  XWindowAttributes attributes{};
  if (display == nullptr || XGetWindowAttributes(display, window, &attributes) == 0) return false;
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(display, -1, attributes.x + attributes.width / 2, attributes.y + attributes.height / 2,
                       CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const KeySym symbol = key == Key::Return ? XK_Return : key == Key::Escape ? XK_Escape : XK_f;
  const KeyCode code = XKeysymToKeycode(display, symbol);
  const KeyCode control = key == Key::CtrlF ? XKeysymToKeycode(display, XK_Control_L) : 0;
  if (code == 0 || (key == Key::CtrlF && control == 0)) return false;
  if (control != 0) XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (control != 0) XTestFakeKeyEvent(display, control, False, CurrentTime);
  XSync(display, False);
  return true;
}

}  // namespace corvane::testing
