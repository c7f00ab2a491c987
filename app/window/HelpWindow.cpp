// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/HelpWindow.h"

#include <FL/Fl_Return_Button.H>

namespace {
// Wide enough for the 80 columns of a plain text file in the font it uses.
constexpr int width = 700, height = 560, margin = 10, button_h = 25;
} // namespace

HelpWindow::HelpWindow() : Fl_Double_Window(width, height, "QUELDOR Help") {
  begin();
  Display_Help = new Fl_Text_Display(margin, margin, width - 2 * margin,
                                     height - 3 * margin - button_h);
  Button_Close = new Fl_Return_Button(width - margin - 90,
                                      height - margin - button_h, 90, button_h,
                                      "Close");
  end();

  Button_Close->callback(cb_Button_Close, this);
  // help.txt is laid out in columns of plain text; lines longer than the
  // window, once narrowed, wrap at its edge instead of hiding.
  Display_Help->buffer(&text_);
  Display_Help->textfont(FL_COURIER);
  Display_Help->textsize(14);
  Display_Help->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  resizable(Display_Help);
  size_range(300, 200);
}

// The display is a child, deleted after this class's members: it must not
// reach back into the buffer then.
HelpWindow::~HelpWindow() { Display_Help->buffer(nullptr); }

void HelpWindow::show_text(const std::string &text) {
  text_.text(text.c_str());
  Display_Help->insert_position(0);
  Display_Help->scroll(1, 0);
  show();
}

void HelpWindow::cb_Button_Close(Fl_Widget *, void *v) {
  static_cast<HelpWindow *>(v)->cb_Button_Close_i();
}

void HelpWindow::cb_Button_Close_i() { hide(); }
