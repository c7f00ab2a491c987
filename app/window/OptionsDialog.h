// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

#include "app/window/window_options.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The options of the window's runs, one row for each option of
// queldor-batch's table that it offers (dialog_options()), and the
// queldor-batch command line of the settings shown, ready to copy.
class OptionsDialog : public Fl_Window {
public:
  OptionsDialog();

  // Shows the settings, for the images given (their paths, for the command
  // line).
  void open(const WindowSettings &settings,
            const std::vector<std::string> &images);

  // The widget of the option of that long name (an Fl_Choice, an
  // Fl_Input_Choice, an Fl_Spinner, an Fl_Input or an Fl_Check_Button);
  // null for one the dialog does not offer.
  Fl_Widget *widget_of(const std::string &name) const;
  // The settings as the widgets show them.
  const WindowSettings &settings() const { return settings_; }

  // Called with the settings when OK is pressed.
  std::function<void(const WindowSettings &)> accepted;

  Fl_Button *Button_Output_Folder;
  std::unique_ptr<Fl_File_Chooser> Chooser_Output;
  Fl_Multiline_Output *Output_Command;
  Fl_Box *Box_Problem;
  Fl_Button *Button_Copy;
  Fl_Button *Button_Defaults;
  Fl_Button *Button_Cancel;
  Fl_Return_Button *Button_OK;

  static void cb_Option(Fl_Widget *, void *v);
  static void cb_Button_Output_Folder(Fl_Widget *, void *v);
  static void cb_Chooser_Output(Fl_File_Chooser *, void *v);
  static void cb_Button_Copy(Fl_Widget *, void *v);
  static void cb_Button_Defaults(Fl_Widget *, void *v);
  static void cb_Button_Cancel(Fl_Widget *, void *v);
  static void cb_Button_OK(Fl_Widget *, void *v);

  void cb_Option_i();
  void cb_Button_Output_Folder_i();
  void cb_Chooser_Output_i();
  void cb_Button_Copy_i();
  void cb_Button_Defaults_i();
  void cb_Button_OK_i();

private:
  struct Row {
    const OptionSpec *option;
    Fl_Widget *widget;
  };

  void add_row(const OptionSpec &option, int y);
  void show_settings();
  // Reads the widgets into the settings, and shows what follows: the
  // options the engine takes, the command line, any problem.
  void take_widgets();

  std::vector<Row> rows_;
  WindowSettings settings_;
  std::vector<std::string> images_;
  std::string command_;
};
