// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

#include "app/window/HelpWindow.h"
#include "app/window/OptionsDialog.h"
#include "app/window/window_options.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Multi_Browser.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class EndWindow;

// The main window: choose images, set levels and prefix, RUN.
class PyramidWindow : public Fl_Window {
public:
  PyramidWindow(int w, int h, const char *title);
  ~PyramidWindow() override;

  Fl_Output *Output_Folder;
  Fl_Button *Button_Folder;
  Fl_File_Chooser *Chooser_Images;
  Fl_Multi_Browser *Browser_Images;
  Fl_Input *Input_Prefix;
  Fl_Int_Input *Input_Levels;
  Fl_Button *Button_Undistort;
  Fl_Button *Button_Help;
  Fl_Progress *Progress_Bar;
  Fl_Box *Box_Credit;
  Fl_Button *Button_Options;
  // The form the runs make, in one line.
  Fl_Box *Box_Form;
  // Made at the first press of Options..., and kept.
  std::unique_ptr<OptionsDialog> Options_Dialog;
  // Says what a run did, once it is over.
  std::unique_ptr<EndWindow> End_Window;

  // Shows a pyramid the run made (the end window's View); none: no View.
  std::function<void(const std::string &pyramid)> view_pyramid;

  static void cb_Button_Folder(Fl_Widget *, void *v);
  static void cb_Chooser_Images(Fl_File_Chooser *, void *v);
  static void cb_Button_Help(Fl_Widget *, void *v);
  static void cb_Button_Undistort(Fl_Widget *, void *v);
  static void cb_Button_Options(Fl_Widget *, void *v);
  // A double click on a listed image views its pyramid, when there is one.
  static void cb_Browser_Images(Fl_Widget *, void *v);
  // Closing the window, by its close button or Escape.
  static void cb_Window(Fl_Widget *, void *v);
  // Looks, every tenth of a second, for a caught stop signal.
  static void cb_Stop_Signals(void *v);

  void cb_Chooser_Images_i();
  void cb_Button_Help_i();
  void cb_Button_Undistort_i();
  void cb_Button_Options_i();
  void cb_Browser_Images_i();
  // The dialog's settings become the runs' from now on.
  void take_options(const WindowSettings &settings);
  void cb_Window_i();
  void cb_Stop_Signals_i();

  // From now on a caught stop signal (see stop_signals::install) ends the
  // event loop: at once while no run is on, after its clean-up during one.
  void end_on_stop_signals();

  // The user chose to stop the run that is on.
  bool stop_asked() const { return stop_asked_; }

private:
  // Hides every window but this one, or every one, so that the modal loops
  // of message windows end, and then the event loop.
  void hide_other_windows();
  void hide_all_windows();

  // The settings with the Levels and Prefix fields' text; none, having
  // said why, when the Levels field holds no level count.
  std::optional<WindowSettings> settings_with_fields();
  std::vector<std::string> image_names() const;

  bool stop_asked_ = false;
  // Made at the first press of Help; closing it only hides it.
  std::unique_ptr<HelpWindow> help_window_;
  // The chooser is a window of its own, no child of this one: it goes with
  // this window, not with the program.
  std::unique_ptr<Fl_File_Chooser> chooser_;
  // The settings of the options dialog, for as long as the program runs.
  WindowSettings options_ = window_start_settings();
};
