// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <string>

// The help text in a window of the program's own: read-only, scrolled,
// resized at will, closed by its Close button, Escape or the window
// manager. Needs nothing beyond the display the main window is on.
class HelpWindow : public Fl_Double_Window {
public:
  HelpWindow();
  ~HelpWindow() override;
  HelpWindow(const HelpWindow &) = delete;
  HelpWindow &operator=(const HelpWindow &) = delete;

  // Shows `text`, from its start, and brings the window up.
  void show_text(const std::string &text);

  Fl_Text_Display *Display_Help;
  Fl_Button *Button_Close;

  static void cb_Button_Close(Fl_Widget *, void *v);
  void cb_Button_Close_i();

private:
  Fl_Text_Buffer text_;
};
