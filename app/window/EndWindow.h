// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

#include "app/window/run_summary.h"
#include "pyramid/runner.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a run came to, shown when it is over: what was made, where, and
// what was not; the made pyramids' folder opened, or a pyramid viewed.
// Not modal, so the main window can go on while it is open.
class EndWindow : public Fl_Double_Window {
public:
  using Viewer = std::function<void(const std::string &pyramid)>;

  // `view` is read at each press of View, so it may be set later; the
  // button is shown only while it is set.
  explicit EndWindow(const Viewer &view);
  ~EndWindow() override;
  EndWindow(const EndWindow &) = delete;
  EndWindow &operator=(const EndWindow &) = delete;

  // Shows the window with what the run did.
  void show_run(const BatchReport &report, const RunFacts &facts);

  // The pyramid the buttons act on: the one chosen in the list, else the
  // first made; empty when none was.
  std::string chosen_pyramid() const;
  // What the window says of the run, as shown.
  std::string summary_text() const;

  Fl_Text_Display *Display_Summary;
  Fl_Hold_Browser *Browser_Made;
  Fl_Box *Box_Opener;
  Fl_Button *Button_Open_Folder;
  Fl_Button *Button_View;
  Fl_Return_Button *Button_Close;

  static void cb_Button_Open_Folder(Fl_Widget *, void *v);
  static void cb_Button_View(Fl_Widget *, void *v);
  static void cb_Button_Close(Fl_Widget *, void *v);
  // Looks, twice a second while any runs, whether an opener has ended.
  static void cb_Reap_Openers(void *v);

  void cb_Button_Open_Folder_i();
  void cb_Button_View_i();
  void cb_Reap_Openers_i();

private:
  void show_opener_problem(const Command &command, const RunOutcome &outcome);

  const Viewer &view_;
  std::unique_ptr<Fl_Text_Buffer> summary_ = std::make_unique<Fl_Text_Buffer>();
  std::vector<std::string> made_;
  BackgroundPrograms openers_;
};
