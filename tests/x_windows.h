#pragma once

// A look at top-level windows through Xlib, for tests that check windows of
// their own process and of programs they start.

#include "patience.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// Xlib's types, without its macros, which clash with other headers.
typedef struct _XDisplay Display;
typedef unsigned long Window;

namespace xwin {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The minimum and maximum size that the window asks the window manager for;
// zero where it sets none.
struct SizeLimits {
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
};

// A connection of the test's own to the display in $DISPLAY.
class Connection {
public:
  Connection();
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  Display *display() const { return display_; }

  // The shown window whose _NET_WM_PID is `pid`, other than `other_than`
  // (a message window beside the main one), or 0 once `timeout` has passed
  // without one.
  Window wait_for_window_of(
      pid_t pid, std::chrono::milliseconds timeout = fixture::patience,
      Window other_than = 0);

  // Moves the pointer to the bottom-right corner of the screen, so that no
  // window gets the keyboard focus by lying under it.
  void park_pointer();

  // Presses and releases the first mouse button at (x, y) inside the window.
  void click(Window window, int x, int y);
  // Presses or releases mouse button `number` (4 and 5 are the wheel's)
  // at (x, y) inside the window.
  void button(Window window, unsigned number, bool press, int x, int y);
  // Moves the pointer to (x, y) inside the window, the first button held
  // or not.
  void move(Window window, int x, int y, bool first_button_held);

  // Presses and releases the key named as X names it ("Escape", "Return")
  // with the window focused.
  void press_key(Window window, const char *key);

  // Asks the window to close, as a window manager's close button does.
  void close(Window window);

private:
  Display *display_;
};

std::string name(Display *display, Window window);
// Position on the screen and size of the inside of the window.
Rect geometry(Display *display, Window window);
SizeLimits size_limits(Display *display, Window window);
// The pixels of the part of the window that lies on the screen; empty when
// they cannot be read.
std::vector<char> picture(Display *display, Window window);

// Writes the part of the window that lies on the screen as a binary PPM
// (8-bit RGB); false when it cannot be read or the file written.
bool write_ppm(Display *display, Window window, const std::string &path);

// When QUELDOR_SCREENSHOTS names a folder, writes the window's picture
// there as NAME.ppm, for a person to look at later (docs/development.md);
// otherwise does nothing. A failed write fails the test that asked.
void screenshot_if_asked(Display *display, Window window,
                         const std::string &name);

} // namespace xwin
