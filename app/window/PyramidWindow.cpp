// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/PyramidWindow.h"

#include "app/window/EndWindow.h"
#include "app/window/run_summary.h"
#include "pyramid/driver/batch.h"
#include "pyramid/tools/commands.h"
#include "pyramid/driver/help.h"
#include "pyramid/platform.h"
#include "pyramid/progress.h"
#include "pyramid/runner.h"
#include "pyramid/driver/stop_signals.h"

#include <FL/Fl.H>
#include <FL/fl_ask.H>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The text after the last path separator, or the whole path when it has
// none.
std::string file_name_of(const std::string &path) {
  const auto slash = path.rfind(platform::path_separator);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shows a run's progress in the window, and keeps the window alive: while
// a command runs, the wait for it hands its time to the window's events, so
// the window is redrawn, can be moved, and can be closed, which offers to
// stop the run.
class WindowProgress : public BatchObserver, public WaitHook {
public:
  WindowProgress(PyramidWindow &window, const BatchSettings &settings)
      : window_(window), settings_(settings) {}
  // The bar is bare again once the run is over.
  ~WindowProgress() override { window_.Progress_Bar->label(nullptr); }

  void image_starting(int index) override {
    image_ = image_line(index, settings_.images.size(),
                        settings_.images[std::size_t(index - 1)].name);
    show_label();
    Fl::check();
  }
  void progress(float value) override {
    show_waiting(false);
    window_.Progress_Bar->value(value);
    window_.Progress_Bar->redraw();
    Fl::check();
  }
  void level_starting() override { Fl::check(); }
  bool stop_requested() override {
    return window_.stop_asked() || stop_signals::first() != 0;
  }
  void waiting_for_folder(const std::string &) override {
    show_waiting(true);
    Fl::wait(0.1);
  }

  void pass(double seconds) override { Fl::wait(seconds); }
  // A caught signal is passed on as it came; the window's own stop sends
  // what a desktop asks a program to end with.
  int stop_signal() override {
    if (const int signal = stop_signals::latest())
      return signal;
    return window_.stop_asked() ? SIGTERM : 0;
  }

private:
  void show_waiting(bool waiting) {
    if (waiting == waiting_)
      return;
    waiting_ = waiting;
    show_label();
  }
  void show_label() {
    if (waiting_)
      window_.Progress_Bar->label("waiting for another run in this folder");
    else if (image_.empty())
      window_.Progress_Bar->label(nullptr);
    else
      window_.Progress_Bar->copy_label(image_.c_str());
    window_.Progress_Bar->redraw();
  }

  PyramidWindow &window_;
  const BatchSettings &settings_;
  // Which image the run is at ("image 2 of 5: name.tif").
  std::string image_;
  bool waiting_ = false;
};

// Keeps widgets inactive for its lifetime, however the scope is left.
class InactiveWhileRunning {
public:
  explicit InactiveWhileRunning(std::vector<Fl_Widget *> widgets)
      : widgets_(std::move(widgets)) {
    for (Fl_Widget *widget : widgets_)
      widget->deactivate();
  }
  ~InactiveWhileRunning() {
    for (Fl_Widget *widget : widgets_)
      widget->activate();
  }
  InactiveWhileRunning(const InactiveWhileRunning &) = delete;
  InactiveWhileRunning &operator=(const InactiveWhileRunning &) = delete;

private:
  std::vector<Fl_Widget *> widgets_;
};

// The chooser's filters, separated by tabs: first every TIFF image, shown
// at the start (FLTK matches names in any case, so B.TIF and c.Tiff too),
// then the ".tif" alone that the window always offered.
const char *const image_filters = "TIFF images (*.{tif,tiff})\t*.tif";

} // namespace

PyramidWindow::PyramidWindow(int w, int h, const char *title)
    : Fl_Window(w, h, title) {
  begin();
  Output_Folder = new Fl_Output(90, 50, 210, 22, "Folder: ");
  Button_Folder = new Fl_Button(315, 50, 22, 22, "...");
  chooser_ = std::make_unique<Fl_File_Chooser>(
      nullptr, image_filters, Fl_File_Chooser::MULTI, "Select images");
  Chooser_Images = chooser_.get();
  Browser_Images = new Fl_Multi_Browser(20, 90, 180, 302, nullptr);
  Input_Levels = new Fl_Int_Input(120, 420, 80, 22, "Levels: ");
  Input_Prefix = new Fl_Input(120, 450, 80, 22, "Output Prefix: ");
  Button_Undistort = new Fl_Button(240, 420, 100, 40, "RUN");
  Button_Help = new Fl_Button(328, 0, 42, 32, "Help");
  Progress_Bar = new Fl_Progress(20, 480, 320, 22, nullptr);
  Box_Credit = new Fl_Box(5, 527, 150, 10, "QUELDOR TIFF pyramids");
  Button_Options = new Fl_Button(220, 90, 130, 25, "Options...");
  Box_Form = new Fl_Box(20, 505, 330, 18, nullptr);
  end();

  Button_Folder->callback(cb_Button_Folder, this);
  Button_Undistort->callback(cb_Button_Undistort, this);
  Chooser_Images->callback(cb_Chooser_Images, this);
  callback(cb_Window, this);
  Button_Help->callback(cb_Button_Help, this);
  Button_Options->callback(cb_Button_Options, this);
  Browser_Images->callback(cb_Browser_Images, this);

  Input_Levels->value("4");
  Progress_Bar->minimum(0);
  Progress_Bar->redraw();
  Progress_Bar->maximum(1);
  Progress_Bar->redraw();
  Progress_Bar->selection_color(FL_GREEN);
  Input_Prefix->value("conv_");
  Button_Undistort->color(0xff772200);
  Box_Credit->labelsize(11);
  Box_Form->labelsize(11);
  Box_Form->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  Box_Form->copy_label(form_line(options_).c_str());
  End_Window = std::make_unique<EndWindow>(view_pyramid);

  show();
}

PyramidWindow::~PyramidWindow() = default;

void PyramidWindow::cb_Button_Folder(Fl_Widget *, void *v) {
  static_cast<PyramidWindow *>(v)->Chooser_Images->show();
}

void PyramidWindow::cb_Chooser_Images(Fl_File_Chooser *, void *v) {
  static_cast<PyramidWindow *>(v)->cb_Chooser_Images_i();
}

void PyramidWindow::cb_Button_Help(Fl_Widget *, void *v) {
  static_cast<PyramidWindow *>(v)->cb_Button_Help_i();
}

void PyramidWindow::cb_Button_Undistort(Fl_Widget *, void *v) {
  static_cast<PyramidWindow *>(v)->cb_Button_Undistort_i();
}

void PyramidWindow::cb_Button_Options(Fl_Widget *, void *v) {
  static_cast<PyramidWindow *>(v)->cb_Button_Options_i();
}

void PyramidWindow::cb_Window(Fl_Widget *, void *v) {
  static_cast<PyramidWindow *>(v)->cb_Window_i();
}

void PyramidWindow::cb_Stop_Signals(void *v) {
  static_cast<PyramidWindow *>(v)->cb_Stop_Signals_i();
  Fl::repeat_timeout(0.1, cb_Stop_Signals, v);
}

void PyramidWindow::end_on_stop_signals() {
  Fl::add_timeout(0.1, cb_Stop_Signals, this);
}

void PyramidWindow::cb_Stop_Signals_i() {
  if (stop_signals::first() == 0)
    return;
  // RUN is inactive exactly while a run is on. The run sees the signal
  // itself, cleans up and then hides the window; only a question or message
  // open in it, which would hold it up until someone answered, goes now.
  if (Button_Undistort->active())
    hide_all_windows();
  else
    hide_other_windows();
}

void PyramidWindow::hide_other_windows() {
  std::vector<Fl_Window *> others;
  for (Fl_Window *window = Fl::first_window(); window;
       window = Fl::next_window(window))
    if (window != this)
      others.push_back(window);
  for (Fl_Window *window : others)
    window->hide();
}

void PyramidWindow::hide_all_windows() {
  hide_other_windows();
  hide();
}

void PyramidWindow::cb_Window_i() {
  // RUN is inactive exactly while a run is on. The program ends with its
  // main window, whatever else it has open.
  if (Button_Undistort->active()) {
    hide_all_windows();
    return;
  }
  // Asked once; the run then ends, and the window closes after its message.
  if (stop_asked_)
    return;
  stop_asked_ =
      fl_choice("A run is making pyramids. Stop it?\n\nThe image being made "
                "is not finished, and its files are removed; the pyramids "
                "made so far stay.",
                "Go on", "Stop", nullptr) == 1;
}

void PyramidWindow::cb_Button_Help_i() {
  const HelpText help = read_help_text();
  if (help.problem) {
    fl_alert("%s", help.problem->c_str());
    return;
  }
  if (!help_window_)
    help_window_ = std::make_unique<HelpWindow>();
  help_window_->show_text(help.text);
}

void PyramidWindow::cb_Chooser_Images_i() {
  Browser_Images->clear();
  for (int i = 1; i <= Chooser_Images->count(); ++i) {
    const std::string path = Chooser_Images->value(i);
    const std::string name = file_name_of(path);
    // Set in every pass, so a click on a folder entry still shows the folder.
    Output_Folder->value(Chooser_Images->directory());
    if (!name.empty())
      Browser_Images->add(name.c_str());
  }
}

std::vector<std::string> PyramidWindow::image_names() const {
  std::vector<std::string> names;
  for (int line = 1; line <= Browser_Images->size(); ++line)
    names.push_back(Browser_Images->text(line));
  return names;
}

std::optional<WindowSettings> PyramidWindow::settings_with_fields() {
  const std::optional<std::string> levels =
      levels_of_field(Input_Levels->value());
  if (!levels) {
    fl_alert("Enter the number of levels to build, or leave Levels empty "
             "for as many as bring the image inside one tile.");
    return std::nullopt;
  }
  WindowSettings settings = options_;
  settings.values["levels"] = *levels;
  settings.values["prefix"] = Input_Prefix->value();
  return settings;
}

void PyramidWindow::cb_Browser_Images(Fl_Widget *, void *v) {
  static_cast<PyramidWindow *>(v)->cb_Browser_Images_i();
}

void PyramidWindow::cb_Browser_Images_i() {
  const int line = Browser_Images->value();
  if (!view_pyramid || Fl::event_clicks() == 0 || line < 1)
    return;
  // Levels do not name the pyramid; a field that holds none is no reason
  // to keep it from view.
  WindowSettings settings = options_;
  settings.values["prefix"] = Input_Prefix->value();
  if (const std::optional<std::string> pyramid = existing_pyramid(
          settings, Output_Folder->value(), Browser_Images->text(line)))
    view_pyramid(*pyramid);
}

void PyramidWindow::cb_Button_Options_i() {
  const std::optional<WindowSettings> settings = settings_with_fields();
  if (!settings)
    return;
  if (!Options_Dialog) {
    Options_Dialog = std::make_unique<OptionsDialog>();
    Options_Dialog->accepted = [this](const WindowSettings &chosen) {
      take_options(chosen);
    };
  }
  Options_Dialog->open(*settings,
                       image_paths(Output_Folder->value(), image_names()));
}

void PyramidWindow::take_options(const WindowSettings &settings) {
  options_ = settings;
  const OptionSpec &levels = *cli_option_named("levels");
  Input_Levels->value(field_of_levels(value_of(settings, levels)).c_str());
  Box_Form->copy_label(form_line(options_).c_str());
}

void PyramidWindow::cb_Button_Undistort_i() {
  // RUN is inactive while a run is on; events handled during the run could
  // still call this, and the work files have fixed names.
  if (!Button_Undistort->active())
    return;
  if (Browser_Images->size() == 0) {
    fl_alert("%s", nothing_chosen_message);
    return;
  }
  const std::optional<WindowSettings> chosen = settings_with_fields();
  if (!chosen)
    return;
  WindowRun run = window_run(*chosen, Output_Folder->value(), image_names());
  if (run.problem) {
    std::string text = *run.problem;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    fl_alert("%s.", text.c_str());
    return;
  }
  const BatchSettings &settings = run.settings;

  End_Window->hide();
  BatchReport report;
  const auto start = std::chrono::steady_clock::now();
  {
    const InactiveWhileRunning inactive(
        {Button_Undistort, Button_Folder, Button_Options});
    WindowProgress progress(*this, settings);
    EchoingRunner runner(progress);
    stop_asked_ = false;
    report = run_batch(settings, runner, progress);
  }
  const std::chrono::duration<double> taken =
      std::chrono::steady_clock::now() - start;

  const std::string message = describe(report);
  // Stopped by a signal, the program ends without waiting for anyone to
  // read a message: a logout or a kill may have left no one there.
  if (const int signal = stop_signals::first()) {
    std::cerr << message << "queldor: stopped by signal " << signal << " ("
              << strsignal(signal) << ")" << std::endl;
    hide_all_windows();
    return;
  }
  // The user closed the window to stop the run; with the chooser and help
  // gone too, the event loop ends once the message has been read.
  if (stop_asked_) {
    if (!message.empty())
      fl_alert("%s", message.c_str());
    hide_all_windows();
    return;
  }
  End_Window->show_run(report,
                       {taken.count(), files_bytes(report.made)});
}
