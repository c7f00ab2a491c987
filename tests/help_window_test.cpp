// First: the X headers that the window's headers bring in define macros
// (None, Bool, Status) that would break it.
#include <gtest/gtest.h>

#include "app/window/PyramidWindow.h"

#include "install_into.h"
#include "tiff_fixtures.h"
#include "window_fixtures.h"
#include "x_windows.h"

#include <FL/Fl.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using namespace std::chrono_literals;

// For its lifetime, a command search path of one empty folder: no xdg-open,
// no viewer, no terminal program to be found.
class NothingOnThePath {
public:
  NothingOnThePath() : path_(std::getenv("PATH")) {
    setenv("PATH", empty_.path().c_str(), 1);
  }
  ~NothingOnThePath() { setenv("PATH", path_.c_str(), 1); }

private:
  fixture::TempDir empty_;
  std::string path_;
};

// For its lifetime, the process works in `folder`.
class WorkingIn {
public:
  explicit WorkingIn(const std::string &folder) {
    char buffer[4096];
    before_ = getcwd(buffer, sizeof buffer) ? buffer : "";
    EXPECT_EQ(chdir(folder.c_str()), 0) << folder;
  }
  ~WorkingIn() { EXPECT_EQ(chdir(before_.c_str()), 0) << before_; }

private:
  std::string before_;
};

HelpWindow *shown_help_window() {
  for (Fl_Window *window = Fl::first_window(); window;
       window = Fl::next_window(window))
    if (auto *help = dynamic_cast<HelpWindow *>(window))
      return help;
  return nullptr;
}

// A message window where none should come up would wait for someone to
// close it, and the press would never return.
void no_message_window(void *) {
  Fl_Window *form = fl_message_icon()->window();
  if (form->shown()) {
    ADD_FAILURE() << "a message window came up";
    form->hide();
  }
  Fl::repeat_timeout(0.05, no_message_window);
}

class HelpWindowTest : public testing::Test {
protected:
  HelpWindowTest() { Fl::add_timeout(0.0, no_message_window); }
  ~HelpWindowTest() override { Fl::remove_timeout(no_message_window); }

  // Presses Help, as the user does, with the text in a working folder of
  // its own; what it wrote on standard output.
  std::string press_help() {
    CaptureStdout();
    w.Button_Help->do_callback();
    Fl::check();
    return GetCapturedStdout();
  }

  fixture::TempDir work;
  PyramidWindow w{370, 540, "QUELDOR"};
};

// Regression: Help ran xdg-open, which without a desktop failed with exit
// status 4, and from a terminal started a text editor there.
TEST_F(HelpWindowTest, ShowsTheHelpTextInAWindowOfItsOwnWithNoViewerOnThePath) {
  const std::string text =
      fixture::read_bytes(SOURCE_DIR "/help.txt") + "\nlast line\n";
  fixture::write_bytes(work.file("help.txt"), text);
  const NothingOnThePath nothing;
  const WorkingIn in(work.path());

  EXPECT_EQ(press_help(), "");
  HelpWindow *help = shown_help_window();
  ASSERT_NE(help, nullptr) << "no help window";
  EXPECT_TRUE(help->shown());
  EXPECT_EQ(std::string(help->label()), "QUELDOR Help");
  EXPECT_EQ(help->parent(), nullptr);
  // Read-only, scrolled and resized with the window.
  EXPECT_EQ(typeid(*help->Display_Help), typeid(Fl_Text_Display));
  ASSERT_NE(help->Display_Help->buffer(), nullptr);
  const std::unique_ptr<char, decltype(&std::free)> shown(
      help->Display_Help->buffer()->text(), &std::free);
  EXPECT_EQ(std::string(shown.get()), text);
  EXPECT_EQ(help->resizable(), help->Display_Help);
  EXPECT_EQ(help->Button_Close->callback(), HelpWindow::cb_Button_Close);
  EXPECT_EQ(help->Button_Close->user_data(), help);
  EXPECT_TRUE(w.shown()) << "the main window went";

  help->Button_Close->do_callback();
  EXPECT_FALSE(help->shown());
  // Pressed again, the same window comes back with the text as it is now.
  fixture::write_bytes(work.file("help.txt"), "changed\n");
  press_help();
  EXPECT_EQ(shown_help_window(), help);
  const std::unique_ptr<char, decltype(&std::free)> changed(
      help->Display_Help->buffer()->text(), &std::free);
  EXPECT_EQ(std::string(changed.get()), "changed\n");
}

TEST_F(HelpWindowTest, ClosingTheMainWindowClosesHelpToo) {
  fixture::write_bytes(work.file("help.txt"), "Help\n");
  const WorkingIn in(work.path());
  press_help();
  ASSERT_NE(shown_help_window(), nullptr);
  w.do_callback();
  EXPECT_EQ(Fl::first_window(), nullptr) << "a window stays open";
}

TEST_F(HelpWindowTest, TheChoosersFirstFilterShowsTiffImagesInAnyCase) {
  for (const char *name : {"a.tif", "a.tiff", "B.TIF", "c.Tiff", "x.png",
                           "notes.tif.txt", "d.tiffx"})
    fixture::write_bytes(work.file(name), "");
  Fl_File_Chooser *chooser = w.Chooser_Images;
  chooser->directory(work.path().c_str());
  w.Button_Folder->do_callback();
  const auto listed = [&] {
    Fl_File_Browser *list =
        find_in<Fl_File_Browser>(chooser->newButton->window());
    std::vector<std::string> names;
    for (int line = 1; line <= list->size(); ++line)
      names.push_back(list->text(line));
    return names;
  };
  EXPECT_EQ(chooser->filter_value(), 0) << "not shown first";
  EXPECT_EQ(listed(), (std::vector<std::string>{"../", "B.TIF", "a.tif",
                                                 "a.tiff", "c.Tiff"}));
  // The .tif alone, as the window always offered it.
  chooser->filter_value(1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"../", "B.TIF", "a.tif"}));
  chooser->hide();
}

// The installed program, started from another folder as a desktop starts
// it, with nothing on its command search path.
class InstalledProgram : public testing::Test {
protected:
  void SetUp() override {
    const fixture::Output installed = install_into(prefix.path());
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }

  // Started; its main window, once shown.
  Window start() {
    const NothingOnThePath nothing;
    const WorkingIn in(elsewhere.path());
    program = std::make_unique<Program>(std::vector<std::string>{},
                                        prefix.file("bin/queldor"));
    EXPECT_GT(program->pid(), 0);
    return x.wait_for_window_of(program->pid());
  }
  // Another window of the program's than `main`, within `bound`.
  Window other_window(Window main,
                      std::chrono::milliseconds bound = fixture::patience) {
    return x.wait_for_window_of(program->pid(), bound, main);
  }
  void expect_end_with_zero(Window main) {
    x.close(main);
    const int status = program->wait_for_end();
    ASSERT_NE(status, -1) << "still running after its window was closed";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  void press_help(Window main) { x.click(main, 328 + 21, 16); }
  // Waits until the window is drawn: its picture stays the same a while.
  void settle(Window window) {
    fixture::eventually([&] {
      const std::vector<char> before = xwin::picture(x.display(), window);
      std::this_thread::sleep_for(100ms);
      return !before.empty() && xwin::picture(x.display(), window) == before;
    });
  }

  fixture::TempDir prefix, elsewhere;
  xwin::Connection x;
  std::unique_ptr<Program> program;
};

TEST_F(InstalledProgram, HelpOpensItsOwnWindowWhichEscapeCloses) {
  x.park_pointer();
  const Window main = start();
  ASSERT_NE(main, 0u) << "no window shown";
  settle(main);
  xwin::screenshot_if_asked(x.display(), main, "main-window");

  press_help(main);
  const Window help = other_window(main);
  ASSERT_NE(help, 0u) << "no help window";
  EXPECT_EQ(xwin::name(x.display(), help), "QUELDOR Help");
  const xwin::Rect place = xwin::geometry(x.display(), help);
  EXPECT_EQ(place.w, 700);
  EXPECT_EQ(place.h, 560);
  settle(help);
  xwin::screenshot_if_asked(x.display(), help, "help-window");

  x.press_key(help, "Escape");
  EXPECT_TRUE(fixture::eventually([&] { return !other_window(main, 0ms); }))
      << "Escape left the help window open";
  // Open again, it goes with the main window.
  press_help(main);
  ASSERT_NE(other_window(main), 0u) << "no help window the second time";
  expect_end_with_zero(main);
}

TEST_F(InstalledProgram, WithoutHelpTextAMessageSaysSo) {
  std::remove(prefix.file("share/queldor/help.txt").c_str());
  x.park_pointer();
  const Window main = start();
  ASSERT_NE(main, 0u) << "no window shown";
  press_help(main);
  const Window message = other_window(main);
  ASSERT_NE(message, 0u) << "no message window";
  EXPECT_NE(xwin::name(x.display(), message), "QUELDOR Help");
  xwin::screenshot_if_asked(x.display(), message, "help-not-found");
  x.close(message);
  expect_end_with_zero(main);
}

} // namespace
