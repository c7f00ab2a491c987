// Before the X headers, whose macros (None, Bool, Status) break it.
#include <gtest/gtest.h>

#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace xwin {

namespace {

// Error handler that drops every X protocol error; Xlib ignores its return value, so the program
// carries on.
int ignore_error(Display *, XErrorEvent *) { return 0; }

// Windows of other programs can go away at any moment: while one lives,
// requests about a vanished window fail quietly instead of ending the test.
class ErrorTrap {
public:
  // The handler it installs is Xlib's single handler for the whole process, so the trap covers
  // every display; the one it replaced is kept to be restored.
  explicit ErrorTrap(Display *display)
      : display_(display), previous_(XSetErrorHandler(ignore_error)) {}
  ~ErrorTrap() {
    // Waits until the server has answered every request sent while the trap lived, so their errors
    // still reach ignore_error; without it a late error could reach the restored handler, which by
    // default ends the program.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }

private:
  Display *display_;
  int (*previous_)(Display *, XErrorEvent *);
};

// True only when _NET_WM_PID holds exactly one 32-bit CARDINAL equal to `pid`; Xlib hands 32-bit
// items back as longs, hence the unsigned long read.
bool has_pid(Display *display, Window window, Atom pid_atom, pid_t pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  const bool got =
      XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 &&
      static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data)) == pid;
  // Freed whether or not the checks matched, since Xlib can return data of another type or format.
  if (data)
    XFree(data);
  return got;
}

// False as well when the attributes cannot be read, as for a window that has gone.
bool viewable(Display *display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

// Top-level windows are the root's children, or one level further down
// under a window manager that reparents them.
Window find_window(Display *display, Window parent, Atom pid_atom, pid_t pid,
                   Window other_than, int depth) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children,
                  &count))
    return 0;
  Window found = 0;
  // Stops at the first match. A child that carries the pid is never searched below, and when it is
  // not viewable the search simply moves on to its siblings.
  for (unsigned int i = 0; i < count && !found; ++i) {
    // Skips this window and everything under it.
    if (children[i] == other_than)
      continue;
    if (has_pid(display, children[i], pid_atom, pid))
      found = viewable(display, children[i]) ? children[i] : 0;
    else if (depth > 0)
      found = find_window(display, children[i], pid_atom, pid, other_than,
                          depth - 1);
  }
  if (children)
    XFree(children);
  return found;
}

} // namespace

// A null name makes Xlib use $DISPLAY.
Connection::Connection() : display_(XOpenDisplay(nullptr)) {
  if (!display_)
    throw std::runtime_error("cannot open the display");
}

Connection::~Connection() { XCloseDisplay(display_); }

Window Connection::wait_for_window_of(pid_t pid,
                                      std::chrono::milliseconds timeout,
                                      Window other_than) {
  // False creates the atom if the server does not know it yet, so the lookup cannot fail for lack
  // of it.
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  Window found = 0;
  // `found` keeps the result of the last search, so it stays 0 if no search matched before
  // `timeout` ran out.
  fixture::eventually(
      [&] {
        // A fresh trap for each search, so errors about windows that vanished during it are synced
        // and dropped before the next one starts.
        ErrorTrap trap(display_);
        // Depth 1 reaches the root's children and their children, the level at which a reparenting
        // window manager places the client window inside its frame.
        found = find_window(display_, DefaultRootWindow(display_), pid_atom,
                            pid, other_than, 1);
        return found != 0;
      },
      timeout, std::chrono::milliseconds(20));
  return found;
}

void Connection::park_pointer() {
  const Screen *screen = DefaultScreenOfDisplay(display_);
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0,
               screen->width - 1, screen->height - 1);
  // Unlike the event senders, this waits for the server, so the pointer has moved before the
  // caller goes on.
  XSync(display_, False);
}

void Connection::click(Window window, int x, int y) {
  button(window, 1, true, x, y);
  button(window, 1, false, x, y);
}

void Connection::button(Window window, unsigned number, bool press, int x,
                        int y) {
  ErrorTrap trap(display_);
  XEvent event{};
  event.xbutton.type = press ? ButtonPress : ButtonRelease;
  event.xbutton.window = window;
  event.xbutton.root = DefaultRootWindow(display_);
  event.xbutton.x = x;
  event.xbutton.y = y;
  event.xbutton.button = number;
  event.xbutton.same_screen = True;
  event.xbutton.time = CurrentTime;
  // A press reports no button held; a release reports its own button as held, as the server does.
  // Masks are consecutive bits, so button 4 gives Button1Mask << 3, which is Button4Mask.
  event.xbutton.state = press ? 0 : Button1Mask << (number - 1);
  // With propagate True, the event goes up to ancestors when the window itself has not selected
  // this kind of event.
  XSendEvent(display_, window, True,
             press ? ButtonPressMask : ButtonReleaseMask, &event);
  // Flush only: the request is sent without waiting for a reply.
  XFlush(display_);
}

void Connection::move(Window window, int x, int y, bool first_button_held) {
  ErrorTrap trap(display_);
  XEvent event{};
  event.xmotion.type = MotionNotify;
  event.xmotion.window = window;
  event.xmotion.root = DefaultRootWindow(display_);
  event.xmotion.x = x;
  event.xmotion.y = y;
  // With button 1 held, the move reads as a drag; ButtonMotionMask below lets clients that only
  // select drags receive it.
  event.xmotion.state = first_button_held ? Button1Mask : 0;
  event.xmotion.same_screen = True;
  event.xmotion.time = CurrentTime;
  XSendEvent(display_, window, True, PointerMotionMask | ButtonMotionMask,
             &event);
  XFlush(display_);
}

void Connection::press_key(Window window, const char *key) {
  ErrorTrap trap(display_);
  // Focus comes first, so a client that checks which window has focus accepts the keys.
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  for (const int type : {KeyPress, KeyRelease}) {
    XEvent event{};
    event.xkey.type = type;
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow(display_);
    // An unknown name gives NoSymbol, and then keycode 0.
    event.xkey.keycode = XKeysymToKeycode(display_, XStringToKeysym(key));
    event.xkey.same_screen = True;
    event.xkey.time = CurrentTime;
    XSendEvent(display_, window, True,
               type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    XFlush(display_);
  }
}

void Connection::close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  // The destructor syncs, so the message is on the server by the time close returns. With an empty
  // mask and no propagation, XSendEvent delivers to the client that created the window.
  ErrorTrap trap(display_);
  XSendEvent(display_, window, False, NoEventMask, &event);
}

std::string name(Display *display, Window window) {
  ErrorTrap trap(display);
  char *text = nullptr;
  std::string result;
  // An empty string when the window has no WM_NAME or is gone.
  if (XFetchName(display, window, &text) && text)
    result = text;
  if (text)
    XFree(text);
  return result;
}

Rect geometry(Display *display, Window window) {
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  Rect rect;
  Window child;
  // Translating the origin to the root gives the position on the screen even inside a window
  // manager's frame. When either call fails, the Rect stays all zero.
  if (XGetWindowAttributes(display, window, &attributes) &&
      XTranslateCoordinates(display, window, attributes.root, 0, 0, &rect.x,
                            &rect.y, &child)) {
    rect.w = attributes.width;
    rect.h = attributes.height;
  }
  return rect;
}

SizeLimits size_limits(Display *display, Window window) {
  ErrorTrap trap(display);
  XSizeHints hints{};
  long supplied = 0;
  SizeLimits limits;
  // Limits the hints do not flag stay zero, as the header promises.
  if (!XGetWMNormalHints(display, window, &hints, &supplied))
    return limits;
  if (hints.flags & PMinSize) {
    limits.min_w = hints.min_width;
    limits.min_h = hints.min_height;
  }
  if (hints.flags & PMaxSize) {
    limits.max_w = hints.max_width;
    limits.max_h = hints.max_height;
  }
  return limits;
}

namespace {

// XDestroyImage is a macro of Xutil.h.
struct ImageFree {
  void operator()(XImage *image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageFree>;

// The part of the window that lies on the screen, which alone can be read.
Image on_screen_image(Display *display, Window window) {
  // For example, x = -30 and w = 100 on a 1920-wide screen give x0 = 30 and x1 = 100, a 70-column
  // strip starting at window column 30. A window wholly off screen, or one whose geometry failed
  // (w = 0), gives nullptr.
  const Rect rect = geometry(display, window);
  const Screen *screen = DefaultScreenOfDisplay(display);
  const int x0 = std::max(0, -rect.x), y0 = std::max(0, -rect.y);
  const int x1 = std::min(rect.w, screen->width - rect.x);
  const int y1 = std::min(rect.h, screen->height - rect.y);
  if (x1 <= x0 || y1 <= y0)
    return nullptr;
  // A failed XGetImage then returns null instead of ending the test.
  ErrorTrap trap(display);
  return Image(
      XGetImage(display, window, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap));
}

// One 8-bit sample of a pixel from the bits its mask picks.
unsigned char sample(unsigned long pixel, unsigned long mask) {
  // Without this guard, the shift loop below would never end.
  if (mask == 0)
    return 0;
  int shift = 0;
  while (!(mask >> shift & 1))
    ++shift;
  const unsigned long top = mask >> shift;
  // Scales the masked field to 0..255. For mask 0xF800, shift is 11 and top is 31, so a field of
  // 16 gives 16 * 255 / 31 = 131.
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / top);
}

} // namespace

std::vector<char> picture(Display *display, Window window) {
  const Image image = on_screen_image(display, window);
  if (!image)
    return {};
  // Raw bytes in the server's layout, row padding included, not RGB; two pictures compare only
  // when taken in the same format.
  return std::vector<char>(image->data,
                           image->data + image->bytes_per_line * image->height);
}

bool write_ppm(Display *display, Window window, const std::string &path) {
  const Image image = on_screen_image(display, window);
  if (!image)
    return false;
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image->width << " " << image->height << "\n255\n";
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      // XGetPixel deals with depth and byte order; each mask then picks one channel.
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      for (const unsigned long mask :
           {image->red_mask, image->green_mask, image->blue_mask})
        out.put(static_cast<char>(sample(pixel, mask)));
    }
  out.close();
  // False when the file could not be opened or any write or the close failed.
  return bool(out);
}

void screenshot_if_asked(Display *display, Window window,
                         const std::string &name) {
  const char *folder = std::getenv("QUELDOR_SCREENSHOTS");
  // An unset or empty variable turns screenshots off.
  if (!folder || !*folder)
    return;
  const std::string path = std::string(folder) + "/" + name + ".ppm";
  // EXPECT marks the test failed but lets it go on.
  EXPECT_TRUE(write_ppm(display, window, path)) << "screenshot " << path;
}

} // namespace xwin
