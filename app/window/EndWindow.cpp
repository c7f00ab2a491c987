// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/EndWindow.h"

#include <FL/Fl.H>
#include <cstdlib>

namespace {

// 10 + 440 + 10 gives the window's 460-pixel width; each widget below starts at x = margin and is
// inner_w wide.
constexpr int margin = 10, inner_w = 440;
// The summary's height beside the list of pyramids, and without it.
constexpr int summary_h_with_list = 130, summary_h_alone = 276;

} // namespace

// `view_` keeps a reference to `view`, not a copy, so the Viewer passed in must outlive the
// window.
EndWindow::EndWindow(const Viewer &view)
    : Fl_Double_Window(460, 350, "QUELDOR: the run is over"), view_(view) {
  // Widgets made between begin() and end() become the window's children, which the window deletes
  // along with itself.
  begin();
  Display_Summary =
      new Fl_Text_Display(margin, margin, inner_w, summary_h_with_list);
  Browser_Made = new Fl_Hold_Browser(margin, 150, inner_w, 136);
  Box_Opener = new Fl_Box(margin, 292, inner_w, 16);
  Button_Open_Folder = new Fl_Button(margin, 315, 110, 25, "Open folder");
  Button_View = new Fl_Button(130, 315, 80, 25, "View");
  Button_Close = new Fl_Return_Button(370, 315, 80, 25, "Close");
  end();

  Button_Open_Folder->callback(cb_Button_Open_Folder, this);
  Button_View->callback(cb_Button_View, this);
  Button_Close->callback(cb_Button_Close, this);

  // The display only points at the buffer; `summary_` owns it.
  Display_Summary->buffer(summary_.get());
  Display_Summary->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  Display_Summary->textsize(13);
  // A file name is shown as it is, '@' and all, not read as formatting.
  Browser_Made->format_char(0);
  Browser_Made->textsize(13);
  Box_Opener->labelsize(11);
  Box_Opener->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  set_non_modal();
}

EndWindow::~EndWindow() {
  // A pending reap timer would otherwise fire with a pointer to a deleted window.
  Fl::remove_timeout(cb_Reap_Openers, this);
  // The summary's display goes while the buffer it shows is still there.
  clear();
}

void EndWindow::cb_Button_Open_Folder(Fl_Widget *, void *v) {
  static_cast<EndWindow *>(v)->cb_Button_Open_Folder_i();
}

void EndWindow::cb_Button_View(Fl_Widget *, void *v) {
  static_cast<EndWindow *>(v)->cb_Button_View_i();
}

void EndWindow::cb_Button_Close(Fl_Widget *, void *v) {
  static_cast<EndWindow *>(v)->hide();
}

void EndWindow::cb_Reap_Openers(void *v) {
  static_cast<EndWindow *>(v)->cb_Reap_Openers_i();
}

void EndWindow::show_run(const BatchReport &report, const RunFacts &facts) {
  made_ = report.made;
  summary_->text(run_summary(report, facts).c_str());
  Browser_Made->clear();
  for (const std::string &line : made_list(made_))
    Browser_Made->add(line.c_str());
  // With one pyramid or none, the list is hidden and the summary grows to 276, ending at 10 + 276
  // = 286, the same bottom as the list's 150 + 136.
  const bool several = made_.size() > 1;
  if (several) {
    // Browser lines count from 1, so the first pyramid made is chosen from the start.
    Browser_Made->select(1);
    Browser_Made->show();
  } else {
    Browser_Made->hide();
  }
  Display_Summary->resize(margin, margin, inner_w,
                          several ? summary_h_with_list : summary_h_alone);
  if (made_.empty()) {
    Button_Open_Folder->deactivate();
    Button_View->deactivate();
  } else {
    Button_Open_Folder->activate();
    Button_View->activate();
  }
  if (view_)
    Button_View->show();
  else
    Button_View->hide();
  // Clears any problem left from an earlier open, or from an earlier run.
  Box_Opener->label(nullptr);
  redraw();
  show();
}

std::string EndWindow::chosen_pyramid() const {
  if (made_.empty())
    return "";
  // value() is 0 when no line is chosen, so this falls back to the first pyramid.
  const int line = Browser_Made->value();
  return line >= 1 && line <= int(made_.size()) ? made_[line - 1]
                                                : made_.front();
}

void EndWindow::cb_Button_Open_Folder_i() {
  const std::string pyramid = chosen_pyramid();
  if (pyramid.empty())
    return;
  const Command command = open_folder_command(folder_of(pyramid));
  // start() gives an outcome only when the opener could not be started; a later failure is seen
  // when the reap timer finds it has ended.
  if (const std::optional<RunOutcome> failed = openers_.start(command)) {
    show_opener_problem(command, *failed);
    return;
  }
  Box_Opener->label(nullptr);
  Box_Opener->redraw();
  // Only one reap timer runs at a time, however often the button is pressed.
  if (!Fl::has_timeout(cb_Reap_Openers, this))
    Fl::add_timeout(0.5, cb_Reap_Openers, this);
}

void EndWindow::cb_Reap_Openers_i() {
  for (const BackgroundPrograms::Ended &ended : openers_.reap())
    if (!ended.outcome.succeeded())
      show_opener_problem(ended.command, ended.outcome);
  // The timer stops once no opener runs; the next Open folder press starts it again.
  if (openers_.any_running())
    Fl::repeat_timeout(0.5, cb_Reap_Openers, this);
}

void EndWindow::cb_Button_View_i() {
  const std::string pyramid = chosen_pyramid();
  if (view_ && !pyramid.empty())
    view_(pyramid);
}

void EndWindow::show_opener_problem(const Command &command,
                                    const RunOutcome &outcome) {
  // copy_label keeps its own copy, since the built string is a temporary.
  Box_Opener->copy_label(
      ("The folder was not opened: " + trace_line(command) + ": " +
       outcome.describe())
          .c_str());
  Box_Opener->redraw();
}

std::string EndWindow::summary_text() const {
  // The buffer hands out a copy of its own, which is ours to free.
  const std::unique_ptr<char, decltype(&std::free)> text(summary_->text(),
                                                         &std::free);
  // A null text gives an empty string.
  return text ? text.get() : "";
}
