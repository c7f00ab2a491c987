// First: the X headers that the window's headers bring in define macros
// (None, Bool, Status) that would break it.
#include <gtest/gtest.h>

#include "app/PyramidWindow.h"

#include "tiff_fixtures.h"
#include "x_windows.h"

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

extern char **environ;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using namespace std::chrono_literals;

std::string text_of(const char *text) { return text ? text : "(null)"; }

std::vector<std::string> lines_of(Fl_Browser *browser) {
  std::vector<std::string> lines;
  for (int i = 1; i <= browser->size(); ++i) {
    lines.push_back(text_of(browser->text(i)));
    EXPECT_EQ(browser->data(i), nullptr) << lines.back();
  }
  return lines;
}

std::string current_folder() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// What the window manager is told: 370 x 540 is the only size allowed.
void expect_fixed_size(Display *display, Window window) {
  const xwin::SizeLimits limits = xwin::size_limits(display, window);
  EXPECT_EQ(limits.min_w, 370);
  EXPECT_EQ(limits.min_h, 540);
  EXPECT_EQ(limits.max_w, 370);
  EXPECT_EQ(limits.max_h, 540);
}

// The window as main builds it.
class WindowTest : public testing::Test {
protected:
  void TearDown() override { w.Chooser_Images->hide(); }

  PyramidWindow w{370, 540, "QUELDOR"};
};

TEST_F(WindowTest, IsAFixedSizeTopLevelWindowTitledQueldor) {
  EXPECT_TRUE(w.shown());
  EXPECT_EQ(w.parent(), nullptr);
  EXPECT_EQ(w.w(), 370);
  EXPECT_EQ(w.h(), 540);
  EXPECT_EQ(text_of(w.label()), "QUELDOR");
  EXPECT_EQ(w.resizable(), nullptr);
  expect_fixed_size(fl_display, fl_xid(&w));
}

TEST_F(WindowTest, ChildrenInCreationOrder) {
  const struct {
    Fl_Widget *widget;
    const std::type_info *type;
    int x, y, w, h;
    const char *label;
  } children[] = {
      {w.Output_Folder, &typeid(Fl_Output), 90, 50, 210, 22, "Folder: "},
      {w.Button_Folder, &typeid(Fl_Button), 315, 50, 22, 22, "..."},
      {w.Browser_Images, &typeid(Fl_Multi_Browser), 20, 90, 180, 302, nullptr},
      {w.Input_Levels, &typeid(Fl_Int_Input), 120, 420, 80, 22, "Levels: "},
      {w.Input_Prefix, &typeid(Fl_Input), 120, 450, 80, 22, "Output Prefix: "},
      {w.Button_Undistort, &typeid(Fl_Button), 240, 420, 100, 40, "RUN"},
      {w.Button_Help, &typeid(Fl_Button), 328, 0, 42, 32, "Help"},
      {w.Progress_Bar, &typeid(Fl_Progress), 20, 480, 320, 22, nullptr},
      {w.Box_Credit, &typeid(Fl_Box), 5, 527, 150, 10, w.Box_Credit->label()},
  };
  ASSERT_EQ(w.children(), static_cast<int>(std::size(children)));
  for (int i = 0; i < w.children(); ++i) {
    const auto &c = children[i];
    SCOPED_TRACE("child " + std::to_string(i) + " " + text_of(c.label));
    const Fl_Widget *child = w.child(i);
    EXPECT_EQ(child, c.widget);
    EXPECT_EQ(typeid(*child), *c.type) << typeid(*child).name();
    EXPECT_EQ(child->x(), c.x);
    EXPECT_EQ(child->y(), c.y);
    EXPECT_EQ(child->w(), c.w);
    EXPECT_EQ(child->h(), c.h);
    EXPECT_EQ(text_of(child->label()), text_of(c.label));
  }
}

TEST_F(WindowTest, StartValues) {
  const struct {
    Fl_Input_ *field;
    const char *text;
  } fields[] = {
      {w.Output_Folder, ""}, {w.Input_Levels, "4"}, {w.Input_Prefix, "conv_"}};
  for (const auto &f : fields)
    EXPECT_EQ(text_of(f.field->value()), f.text) << f.field->label();
  EXPECT_EQ(w.Browser_Images->size(), 0);

  EXPECT_EQ(w.Progress_Bar->minimum(), 0.0f);
  EXPECT_EQ(w.Progress_Bar->maximum(), 1.0f);
  EXPECT_EQ(w.Progress_Bar->value(), 0.0f);
  EXPECT_EQ(w.Progress_Bar->selection_color(), FL_GREEN);
  EXPECT_EQ(w.Button_Undistort->color(), 0xff772200u);

  // The credit: one line, size 11, no frame, as wide as its box at most.
  const char *credit = w.Box_Credit->label();
  ASSERT_NE(credit, nullptr);
  EXPECT_NE(*credit, '\0');
  EXPECT_EQ(std::strchr(credit, '\n'), nullptr);
  EXPECT_EQ(w.Box_Credit->labelsize(), 11);
  EXPECT_EQ(w.Box_Credit->box(), FL_NO_BOX);
  fl_font(w.Box_Credit->labelfont(), w.Box_Credit->labelsize());
  EXPECT_LE(fl_width(credit), w.Box_Credit->w()) << credit;
}

TEST_F(WindowTest, CallbacksGetTheWindow) {
  Fl_Callback *const none = Fl_Widget::default_callback;
  const struct {
    Fl_Widget *widget;
    Fl_Callback *callback;
    void *data;
  } wiring[] = {
      {w.Output_Folder, none, nullptr},
      {w.Button_Folder, PyramidWindow::cb_Button_Folder, &w},
      {w.Browser_Images, none, nullptr},
      {w.Input_Levels, none, nullptr},
      {w.Input_Prefix, none, nullptr},
      {w.Button_Undistort, PyramidWindow::cb_Button_Undistort, &w},
      {w.Button_Help, PyramidWindow::cb_Button_Help, &w},
      {w.Progress_Bar, none, nullptr},
      {w.Box_Credit, none, nullptr},
  };
  for (const auto &c : wiring) {
    SCOPED_TRACE(text_of(c.widget->label()));
    EXPECT_EQ(c.widget->callback(), c.callback);
    EXPECT_EQ(c.widget->user_data(), c.data);
  }
  for (Fl_Widget *button : {w.Button_Folder, w.Button_Undistort, w.Button_Help})
    EXPECT_EQ(button->when(), FL_WHEN_RELEASE) << button->label();
  EXPECT_EQ(w.Chooser_Images->user_data(), &w);
}

// Finds a widget of the class, and with the label when one is given, among
// the group's children and theirs.
template <class T> T *find_in(Fl_Group *group, const char *label = nullptr) {
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget *child = group->child(i);
    if (auto *found = dynamic_cast<T *>(child))
      if (!label || (child->label() && !std::strcmp(child->label(), label)))
        return found;
    if (Fl_Group *inner = child->as_group())
      if (T *found = find_in<T>(inner, label))
        return found;
  }
  return nullptr;
}

TEST_F(WindowTest, ChooserIsForSeveralTiffFiles) {
  Fl_File_Chooser *chooser = w.Chooser_Images;
  EXPECT_EQ(chooser->type(), Fl_File_Chooser::MULTI);
  EXPECT_EQ(text_of(chooser->label()), "Select images");
  EXPECT_EQ(text_of(chooser->filter()), "*.tif");
  EXPECT_EQ(text_of(chooser->directory()), current_folder());
  EXPECT_FALSE(chooser->shown());

  // One pattern of the program's own, then the chooser's standard choices.
  const Fl_Choice *filters =
      find_in<Fl_Choice>(chooser->newButton->window()->as_group());
  ASSERT_NE(filters, nullptr);
  std::vector<std::string> choices;
  for (int i = 0; i < filters->size() - 1; ++i)
    choices.push_back(text_of(filters->menu()[i].label()));
  const std::vector<std::string> expected = {
      "*.tif", Fl_File_Chooser::all_files_label,
      Fl_File_Chooser::custom_filter_label};
  EXPECT_EQ(choices, expected);
  EXPECT_EQ(chooser->filter_value(), 0);
}

// What the user does in the window and in the chooser's dialog.
enum class Act {
  open,         // press "..."
  click,        // click an entry
  ctrl_click,   // add an entry to the choice, or take it out
  double_click, // open a folder, or confirm a file
  all_files,    // switch the filter to all files
  ok,
  cancel,
};

class ChooserTest : public WindowTest {
protected:
  ChooserTest() {
    mkdir(root.file("sub").c_str(), 0755);
    for (const char *name :
         {"a.tif", "b.tif", "c d.tif", "x.png", "sub/e.tif", "sub/x.png"})
      fixture::write_bytes(root.file(name), "");
    w.Chooser_Images->directory(root.path().c_str());
  }

  // The chooser's own widgets in its dialog.
  Fl_Group *dialog() { return w.Chooser_Images->newButton->window(); }
  Fl_File_Browser *entries() { return find_in<Fl_File_Browser>(dialog()); }

  void act(Act act, const char *entry) {
    switch (act) {
    case Act::open:
      return w.Button_Folder->do_callback();
    case Act::click:
    case Act::ctrl_click:
    case Act::double_click:
      return click(act, entry);
    case Act::all_files: {
      Fl_Choice *filters = find_in<Fl_Choice>(dialog());
      filters->value(1);
      return filters->do_callback();
    }
    case Act::ok:
      return find_in<Fl_Return_Button>(dialog())->do_callback();
    case Act::cancel:
      return find_in<Fl_Button>(dialog(), fl_cancel)->do_callback();
    }
  }

  // What the file list does at a click, then tells the chooser.
  void click(Act act, const char *entry) {
    Fl_File_Browser *list = entries();
    int line = 1;
    while (line <= list->size() && text_of(list->text(line)) != entry)
      ++line;
    ASSERT_LE(line, list->size()) << entry << " is not listed";
    if (act == Act::ctrl_click) {
      list->select(line, !list->selected(line));
    } else {
      list->deselect();
      list->select(line);
    }
    Fl::event_clicks(act == Act::double_click ? 1 : 0);
    list->do_callback();
    Fl::event_clicks(0);
  }

  fixture::TempDir root;
};

TEST_F(ChooserTest, ListAndFolderFollowTheChoice) {
  using Lines = std::vector<std::string>;
  const Lines three = {"a.tif", "b.tif", "c d.tif"};
  // folder: nullptr for an empty field, else a folder below the test's own.
  const struct {
    Act act;
    const char *entry;
    Lines list;
    const char *folder;
    bool open;
  } steps[] = {
      {Act::open, "", {}, nullptr, true},
      // A folder entry lists nothing, yet the field shows the chooser's
      // folder, not the clicked one.
      {Act::click, "sub/", {}, "", true},
      {Act::click, "b.tif", {"b.tif"}, "", true},
      {Act::click, "a.tif", {"a.tif"}, "", true},
      {Act::ctrl_click, "c d.tif", {"a.tif", "c d.tif"}, "", true},
      // In the chooser's order, not in the order of the clicks.
      {Act::ctrl_click, "b.tif", three, "", true},
      {Act::cancel, "", three, "", false},
      {Act::open, "", three, "", true},
      {Act::double_click, "sub/", three, "", true},
      {Act::click, "e.tif", {"e.tif"}, "/sub", true},
      {Act::ok, "", {"e.tif"}, "/sub", false},
      // A new choice replaces the old one; any file may be chosen.
      {Act::open, "", {"e.tif"}, "/sub", true},
      {Act::all_files, "", {"e.tif"}, "/sub", true},
      {Act::double_click, "x.png", {"x.png"}, "/sub", false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto &s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + s.entry);
    act(s.act, s.entry);
    EXPECT_EQ(lines_of(w.Browser_Images), s.list);
    EXPECT_EQ(text_of(w.Output_Folder->value()),
              s.folder ? root.path() + s.folder : "");
    EXPECT_EQ(w.Chooser_Images->shown() != 0, s.open);
  }
}

// Puts a stand-in for the text viewer first on the command search path; it
// writes its working folder and its arguments into a file.
class FakeViewer {
public:
  FakeViewer() : path_(text_of(std::getenv("PATH"))) {
    const std::string script = folder_.file("xdg-open");
    fixture::write_bytes(script,
                         "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > '" +
                             record() + "'\n");
    chmod(script.c_str(), 0755);
    setenv("PATH", (folder_.path() + ":" + path_).c_str(), 1);
  }
  ~FakeViewer() { setenv("PATH", path_.c_str(), 1); }

  std::string record() const { return folder_.file("record"); }

private:
  fixture::TempDir folder_;
  std::string path_;
};

int shown_windows() {
  int count = 0;
  for (Fl_Window *window = Fl::first_window(); window;
       window = Fl::next_window(window))
    ++count;
  return count;
}

TEST_F(WindowTest, HelpShowsHelpTextOfTheWorkingFolderSilently) {
  for (const bool with_help_text : {true, false}) {
    SCOPED_TRACE(with_help_text ? "with help.txt" : "without help.txt");
    FakeViewer viewer;
    fixture::TempDir work;
    if (with_help_text)
      fixture::write_bytes(work.file("help.txt"), "Help\n");
    const std::string before = current_folder();
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    const int windows = shown_windows();

    CaptureStdout();
    w.Button_Help->do_callback();
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(chdir(before.c_str()), 0);

    EXPECT_EQ(out, "");
    // The viewer has run, and has ended, by the time the press returns.
    ASSERT_TRUE(fixture::exists(viewer.record()));
    EXPECT_EQ(fixture::read_bytes(viewer.record()),
              work.path() + "\nhelp.txt\n");
    EXPECT_EQ(shown_windows(), windows);
  }
}

// The program, started with the arguments; killed and waited for if the
// test ends while it still runs.
class Program {
public:
  explicit Program(const std::vector<std::string> &arguments) {
    std::vector<std::string> strings = {QUELDOR_PATH};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &s : strings)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ))
      pid_ = 0;
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The wait status once it has ended, -1 if it runs on after the timeout.
  int wait_for_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

private:
  pid_t pid_ = 0;
};

// The window's picture once drawing is done: unchanged over a short while,
// and of more than one colour.
std::vector<char> settled_picture(Display *display, Window window) {
  std::vector<char> last;
  for (int tries = 0; tries < 50; ++tries) {
    std::this_thread::sleep_for(100ms);
    std::vector<char> now = xwin::picture(display, window);
    if (!now.empty() && now == last &&
        std::adjacent_find(now.begin(), now.end(), std::not_equal_to<>()) !=
            now.end())
      return now;
    last = std::move(now);
  }
  return {};
}

bool looks_like(Display *display, Window window,
                const std::vector<char> &expected) {
  for (int tries = 0; tries < 50; ++tries) {
    if (xwin::picture(display, window) == expected)
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Program, IgnoresItsArgumentsAndEndsWithZeroWhenClosed) {
  // The first run, without arguments, shows what every other must look like.
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"--bogus", "-x", "file.tif"},
      {"-geometry", "100x100+40+60"},
      {"-title", "X"},
      {"-iconic"},
      {"-bg", "red", "-fg", "blue", "-bg2", "black"},
      {"-scheme", "plastic"},
      {"-display", "nowhere:9"},
      {"-nokbd"},
  };
  xwin::Connection x;
  x.park_pointer();
  xwin::Rect first_place;
  std::vector<char> first_picture;
  for (const auto &arguments : runs) {
    std::string shown = "queldor";
    for (const std::string &a : arguments)
      shown += " " + a;
    SCOPED_TRACE(shown);
    Program program(arguments);
    ASSERT_GT(program.pid(), 0);
    const Window window = x.wait_for_window_of(program.pid(), 10s);
    ASSERT_NE(window, 0u) << "no window shown";

    EXPECT_EQ(xwin::name(x.display(), window), "QUELDOR");
    const xwin::Rect place = xwin::geometry(x.display(), window);
    EXPECT_EQ(place.w, 370);
    EXPECT_EQ(place.h, 540);
    expect_fixed_size(x.display(), window);
    if (arguments.empty()) {
      first_place = place;
      first_picture = settled_picture(x.display(), window);
      ASSERT_FALSE(first_picture.empty()) << "the window is never drawn";
    } else {
      EXPECT_EQ(place.x, first_place.x);
      EXPECT_EQ(place.y, first_place.y);
      EXPECT_TRUE(looks_like(x.display(), window, first_picture))
          << "the window looks different";
    }

    x.close(window);
    const int status = program.wait_for_end(10s);
    ASSERT_NE(status, -1) << "still running after its window was closed";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

} // namespace
