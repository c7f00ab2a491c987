// First: the X headers that the window's headers bring in define macros
// (None, Bool, Status) that would break it.
#include <gtest/gtest.h>

#include "app/window/EndWindow.h"
#include "app/window/PyramidWindow.h"
#include "pyramid/driver/folder_lock.h"
#include "pyramid/driver/stop_signals.h"

#include "stand_ins.h"
#include "tiff_fixtures.h"
#include "window_fixtures.h"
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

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
  // These first; the window's later controls come after them.
  ASSERT_GE(w.children(), static_cast<int>(std::size(children)));
  for (int i = 0; i < static_cast<int>(std::size(children)); ++i) {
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
      {w.Browser_Images, PyramidWindow::cb_Browser_Images, &w},
      {w.Input_Levels, none, nullptr},
      {w.Input_Prefix, none, nullptr},
      {w.Button_Undistort, PyramidWindow::cb_Button_Undistort, &w},
      {w.Button_Help, PyramidWindow::cb_Button_Help, &w},
      {w.Progress_Bar, none, nullptr},
      {w.Box_Credit, none, nullptr},
      {w.Button_Options, PyramidWindow::cb_Button_Options, &w},
  };
  for (const auto &c : wiring) {
    SCOPED_TRACE(text_of(c.widget->label()));
    EXPECT_EQ(c.widget->callback(), c.callback);
    EXPECT_EQ(c.widget->user_data(), c.data);
  }
  for (Fl_Widget *button : {w.Button_Folder, w.Button_Undistort, w.Button_Help})
    EXPECT_EQ(button->when(), FL_WHEN_RELEASE) << button->label();
  EXPECT_EQ(w.Chooser_Images->user_data(), &w);
  EXPECT_EQ(w.callback(), PyramidWindow::cb_Window);
  EXPECT_EQ(w.user_data(), &w);
}

TEST_F(WindowTest, ChooserIsForSeveralTiffFiles) {
  Fl_File_Chooser *chooser = w.Chooser_Images;
  EXPECT_EQ(chooser->type(), Fl_File_Chooser::MULTI);
  EXPECT_EQ(text_of(chooser->label()), "Select images");
  EXPECT_EQ(text_of(chooser->filter()), "*.{tif,tiff}");
  EXPECT_EQ(text_of(chooser->directory()), current_folder());
  EXPECT_FALSE(chooser->shown());

  // The program's own patterns, then the chooser's standard choices.
  const Fl_Choice *filters =
      find_in<Fl_Choice>(chooser->newButton->window()->as_group());
  ASSERT_NE(filters, nullptr);
  std::vector<std::string> choices;
  for (int i = 0; i < filters->size() - 1; ++i)
    choices.push_back(text_of(filters->menu()[i].label()));
  const std::vector<std::string> expected = {
      "TIFF images (*.{tif,tiff})", "*.tif", Fl_File_Chooser::all_files_label,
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
      filters->value(filters->find_index(Fl_File_Chooser::all_files_label));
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

// What a message window (fl_alert and its kin) showed.
struct Alert {
  std::string icon; // "!" for fl_alert
  std::string text;
};

// The text of FLTK's message window: its one box besides the icon.
std::string message_of(const Fl_Window *form) {
  const Fl_Widget *icon = fl_message_icon();
  for (int i = 0; i < form->children(); ++i) {
    const Fl_Widget *child = form->child(i);
    if (child != icon && typeid(*child) == typeid(Fl_Box))
      return text_of(child->label());
  }
  return "(no message box)";
}

// While it lives, every message window that opens is read and closed within
// a few milliseconds, so a press that shows one returns.
// A question (fl_choice) is answered with the button labelled `answer`.
class AlertCloser {
public:
  explicit AlertCloser(const char *answer = nullptr) : answer_(answer) {
    Fl::add_timeout(0.0, look, this);
  }
  ~AlertCloser() { Fl::remove_timeout(look, this); }
  AlertCloser(const AlertCloser &) = delete;
  AlertCloser &operator=(const AlertCloser &) = delete;

  const std::vector<Alert> &alerts() const { return alerts_; }

private:
  static void look(void *v) {
    auto *self = static_cast<AlertCloser *>(v);
    Fl_Window *form = fl_message_icon()->window();
    if (form->shown()) {
      self->alerts_.push_back(
          {text_of(fl_message_icon()->label()), message_of(form)});
      Fl_Button *button =
          self->answer_ ? find_in<Fl_Button>(form, self->answer_) : nullptr;
      if (button)
        button->do_callback();
      else
        form->hide();
    }
    Fl::repeat_timeout(0.01, look, v);
  }

  const char *answer_;
  std::vector<Alert> alerts_;
};

int koniec_lines(const std::string &out) {
  std::istringstream in(out);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    count += line == "koniec";
  return count;
}

// A pyramid of a one-colour image: the image, then `levels` levels, each
// half the size of the one before, of the same colour.
void expect_pyramid(const std::string &source, const std::string &pyramid,
                    int levels) {
  SCOPED_TRACE(pyramid);
  ASSERT_EQ(fixture::directory_count(pyramid), levels + 1);
  std::uint32_t width = 0, height = 0;
  const std::vector<std::uint8_t> image =
      fixture::read_rgb(source, 0, &width, &height);
  ASSERT_GE(image.size(), 3u);
  EXPECT_EQ(fixture::read_rgb(pyramid, 0), image);
  for (int level = 1; level <= levels; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> pixels =
        fixture::read_rgb(pyramid, level, &w, &h);
    EXPECT_EQ(w, width >> level);
    EXPECT_EQ(h, height >> level);
    for (size_t i = 0; i < pixels.size(); i += 3)
      ASSERT_TRUE(
          std::equal(image.begin(), image.begin() + 3, pixels.begin() + i))
          << "pixel " << i / 3;
  }
}

struct Image {
  const char *name;
  std::uint32_t width, height;
  fixture::Rgba colour;
};

void write(const fixture::TempDir &folder, const std::vector<Image> &images) {
  for (const Image &i : images)
    fixture::write_tiff(folder.file(i.name),
                        {fixture::uniform(i.width, i.height, i.colour)});
}

// Each sample a multiple of 4, which the level reduction keeps unchanged:
// it adds the four samples' quarters, rounded down.
const Image red{"a.tif", 40, 30, {200, 12, 8}};
const Image blue{"b c.tif", 33, 17, {4, 88, 248}};

// RUN pressed on a window filled as the user fills it.
class RunTest : public WindowTest {
protected:
  struct Press {
    int runs = 0; // "koniec" lines written
    std::vector<Alert> alerts;
    std::string err;
    std::string end; // what the end window says, when it is shown
  };

  void fill(const fixture::TempDir &in, const std::vector<std::string> &names,
            const char *levels, const char *prefix = "conv_") {
    w.Output_Folder->value(in.path().c_str());
    w.Browser_Images->clear();
    for (const std::string &name : names)
      w.Browser_Images->add(name.c_str());
    w.Input_Levels->value(levels);
    w.Input_Prefix->value(prefix);
  }

  // Presses RUN. `inside`, when given, is done at the first Fl::check that
  // the press makes: the run's first, as the handler makes none before it.
  Press press(std::function<void()> inside = nullptr,
              const char *answer = nullptr) {
    AlertCloser closer(answer);
    closer_ = &closer;
    struct Hook {
      std::function<void()> action;
      bool fired = false;
      static void fire(void *v) {
        auto *hook = static_cast<Hook *>(v);
        hook->fired = true;
        hook->action();
      }
    } hook{std::move(inside)};
    if (hook.action)
      Fl::add_timeout(0.0, Hook::fire, &hook);
    CaptureStdout();
    testing::internal::CaptureStderr();
    w.Button_Undistort->do_callback();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    Fl::remove_timeout(Hook::fire, &hook);
    closer_ = nullptr;
    EXPECT_EQ(hook.fired, bool(hook.action)) << "nothing was done in the run";
    return {koniec_lines(out), closer.alerts(), err, end_text()};
  }

  std::string end_text() const {
    if (!w.End_Window->shown())
      return "";
    char *text = w.End_Window->Display_Summary->buffer()->text();
    const std::string copy = text;
    free(text);
    return copy;
  }

  // The message windows shown so far in the press that is on.
  std::size_t alerts_so_far() const {
    return closer_ ? closer_->alerts().size() : 0;
  }

  void expect_buttons_active() {
    EXPECT_TRUE(w.Button_Undistort->active());
    EXPECT_TRUE(w.Button_Folder->active());
  }

  fixture::TempDir folder;

private:
  const AlertCloser *closer_ = nullptr;
};

TEST_F(RunTest, MakesThePyramidOfEveryListedImage) {
  const struct {
    const char *levels;
    std::vector<Image> images;
  } rows[] = {
      {"1", {red}},
      {"3", {red, blue}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("levels " + std::string(row.levels));
    fixture::TempDir in;
    write(in, row.images);
    std::vector<std::string> names, files;
    for (const Image &i : row.images) {
      names.push_back(i.name);
      files.push_back(i.name);
      files.push_back(std::string("conv_") + i.name);
    }
    std::sort(files.begin(), files.end());
    fill(in, names, row.levels);

    const Press press = this->press();
    EXPECT_EQ(press.runs, 1);
    for (const Alert &alert : press.alerts)
      ADD_FAILURE() << "alert: " << alert.text;
    EXPECT_EQ(w.Progress_Bar->value(), 1.0f);
    expect_buttons_active();
    for (const std::string &name : names)
      expect_pyramid(in.file(name), in.file("conv_" + name),
                     std::atoi(row.levels));
    EXPECT_EQ(in.names(), files) << "work files are left";
  }
}

TEST_F(RunTest, RunAndFolderButtonsAreInactiveWhileARunIsOn) {
  write(folder, {red, blue});
  fill(folder, {red.name, blue.name}, "2");
  bool run_active = true, folder_active = true;
  const Press press = this->press([&] {
    run_active = w.Button_Undistort->active();
    folder_active = w.Button_Folder->active();
  });
  EXPECT_FALSE(run_active);
  EXPECT_FALSE(folder_active);
  expect_buttons_active();
  EXPECT_EQ(press.runs, 1);
}

TEST_F(RunTest, APressDuringARunStartsNothing) {
  write(folder, {red, blue});
  fill(folder, {red.name, blue.name}, "2");
  const Press press = this->press([&] { w.Button_Undistort->do_callback(); });
  EXPECT_EQ(press.runs, 1);
  EXPECT_TRUE(press.alerts.empty());
  expect_buttons_active();
  for (const Image &i : {red, blue})
    expect_pyramid(folder.file(i.name),
                   folder.file(std::string("conv_") + i.name), 2);
}

TEST_F(RunTest, ChangesDuringARunDoNotChangeIt) {
  write(folder, {red, blue});
  fill(folder, {red.name, blue.name}, "2", "old_");
  fixture::TempDir elsewhere;
  bool made_before = true;
  const Press press = this->press([&] {
    made_before = fixture::exists(folder.file("old_a.tif"));
    w.Browser_Images->clear();
    w.Browser_Images->add("b c.tif");
    w.Input_Prefix->value("new_");
    w.Input_Levels->value("1");
    w.Output_Folder->value(elsewhere.path().c_str());
  });
  EXPECT_FALSE(made_before) << "the changes came after the run";
  EXPECT_EQ(press.runs, 1);
  for (const Image &i : {red, blue})
    expect_pyramid(folder.file(i.name),
                   folder.file(std::string("old_") + i.name), 2);
  const std::vector<std::string> files = {"a.tif", "b c.tif", "old_a.tif",
                                          "old_b c.tif"};
  EXPECT_EQ(folder.names(), files);
  EXPECT_TRUE(elsewhere.names().empty());
  // The run leaves the fields as they were changed.
  EXPECT_EQ(lines_of(w.Browser_Images), std::vector<std::string>{"b c.tif"});
  EXPECT_EQ(text_of(w.Input_Prefix->value()), "new_");
}

// Also guards against a negative count taken as 0 levels. (A blank field
// is auto: see options_dialog_test.cpp.)
TEST_F(RunTest, NegativeLevelsRunNothingAndAskForANumber) {
  write(folder, {red});
  for (const char *levels : {"-2", "-1", " -1"}) {
    SCOPED_TRACE("levels \"" + std::string(levels) + "\"");
    fill(folder, {red.name}, levels);
    const Press press = this->press();
    EXPECT_EQ(press.runs, 0);
    ASSERT_EQ(press.alerts.size(), 1u);
    EXPECT_EQ(press.alerts[0].icon, "!");
    EXPECT_EQ(press.alerts[0].text,
              "Enter the number of levels to build, or leave Levels empty for "
              "as many as bring the image inside one tile.");
    EXPECT_EQ(folder.names(), std::vector<std::string>{red.name});
    expect_buttons_active();
  }
}

// Regression: a prefix holding the separator had the tools write outside
// the locked folder.
TEST_F(RunTest, APrefixHoldingThePathSeparatorRunsNothing) {
  write(folder, {red});
  fill(folder, {red.name}, "1", "sub/");
  const Press press = this->press();
  EXPECT_EQ(press.runs, 0);
  ASSERT_EQ(press.alerts.size(), 1u);
  EXPECT_EQ(press.alerts[0].icon, "!");
  EXPECT_EQ(press.alerts[0].text,
            "The prefix 'sub/' holds the path separator '/'; each pyramid is "
            "made in its image's own folder.");
  EXPECT_EQ(folder.names(), std::vector<std::string>{red.name});
  expect_buttons_active();
}

TEST_F(RunTest, OneMessageListsTheImagesNotMade) {
  const std::string no_file = ": no such file";
  const std::string unreadable = ": not a TIFF file: it looks like text";
  const struct {
    std::vector<std::string> names;
    const char *heading;
    std::vector<std::string> lines; // "<name><reason>", the name in `folder`
  } rows[] = {
      {{"nope.tif", "a.tif"}, "1 image was not made:", {"nope.tif" + no_file}},
      {{"a.tif", "text.tif"},
       "1 image was not made:",
       {"text.tif" + unreadable}},
      {{"nope.tif", "a.tif", "text.tif"},
       "2 images were not made:",
       {"nope.tif" + no_file, "text.tif" + unreadable}},
  };
  write(folder, {red});
  fixture::write_bytes(folder.file("text.tif"), "not an image\n");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.heading + (" " + row.lines.back()));
    fill(folder, row.names, "1");
    const Press press = this->press();
    EXPECT_EQ(press.runs, 1);
    EXPECT_TRUE(press.alerts.empty());
    const std::string &text = press.end;
    EXPECT_NE(text.find("\n\n" + (row.heading + std::string("\n"))),
              std::string::npos)
        << text;
    for (const std::string &line : row.lines)
      EXPECT_NE(text.find("\n" + folder.file(line)), std::string::npos)
          << line << " is not in:\n"
          << text;
    expect_pyramid(folder.file(red.name), folder.file("conv_a.tif"), 1);
    expect_buttons_active();
    const std::vector<std::string> files = {"a.tif", "conv_a.tif", "text.tif"};
    EXPECT_EQ(folder.names(), files);
    std::remove(folder.file("conv_a.tif").c_str());
  }
}

TEST_F(RunTest, AnImageSkippedForAFileInTheWayIsListed) {
  write(folder, {red});
  fixture::write_bytes(folder.file("temp.tif"), "mine");
  fill(folder, {red.name}, "1");
  const Press press = this->press();
  EXPECT_EQ(press.runs, 1);
  EXPECT_TRUE(press.alerts.empty());
  EXPECT_NE(press.end.find(folder.file("a.tif") + ": " +
                           folder.file("temp.tif") + " is in the way"),
            std::string::npos)
      << press.end;
  EXPECT_EQ(fixture::read_bytes(folder.file("temp.tif")), "mine");
  EXPECT_FALSE(fixture::exists(folder.file("conv_a.tif")));
}

// Chosen with its image, an earlier pyramid is no image of the run.
TEST_F(RunTest, AChosenPyramidOfAChosenImageIsLeftOutWithANote) {
  write(folder, {red});
  fixture::write_earlier_pyramid(folder.file("conv_a.tif"));
  fill(folder, {"conv_a.tif", red.name}, "1");
  const Press press = this->press();
  EXPECT_EQ(press.runs, 1);
  EXPECT_TRUE(press.alerts.empty());
  const std::string note =
      folder.file("conv_a.tif") + ": left out: it is the pyramid of " +
      folder.file("a.tif") + ", which this run makes again\n";
  ASSERT_GE(press.end.size(), note.size()) << press.end;
  EXPECT_EQ(press.end.substr(press.end.size() - note.size() - 2),
            "\n\n" + note);
  expect_pyramid(folder.file(red.name), folder.file("conv_a.tif"), 1);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
}

TEST_F(WindowTest, ClosingTheWindowWithoutARunHidesIt) {
  AlertCloser closer;
  w.do_callback();
  EXPECT_FALSE(w.shown());
  EXPECT_TRUE(closer.alerts().empty());
}

// Calls the action every `seconds` while it lives, from the event loop, so
// it sees what the window does while a run is on.
class Ticker {
public:
  Ticker(double seconds, std::function<void()> action)
      : seconds_(seconds), action_(std::move(action)) {
    Fl::add_timeout(seconds_, tick, this);
  }
  ~Ticker() { Fl::remove_timeout(tick, this); }
  Ticker(const Ticker &) = delete;
  Ticker &operator=(const Ticker &) = delete;

private:
  static void tick(void *v) {
    auto *self = static_cast<Ticker *>(v);
    self->action_();
    Fl::repeat_timeout(self->seconds_, tick, v);
  }

  double seconds_;
  std::function<void()> action_;
};

// Every value the bar takes while it lives, in order. The window shows each
// value and then lets the event loop look (Fl::check), and a check runs at
// every look, so none is missed however quickly the steps go.
class BarValues {
public:
  explicit BarValues(const Fl_Progress &bar) : bar_(bar) {
    Fl::add_check(look, this);
  }
  ~BarValues() { Fl::remove_check(look, this); }
  BarValues(const BarValues &) = delete;
  BarValues &operator=(const BarValues &) = delete;

  const std::vector<float> &values() const { return values_; }

private:
  static void look(void *v) {
    auto *self = static_cast<BarValues *>(v);
    const float value = self->bar_.value();
    if (self->values_.empty() || self->values_.back() != value)
      self->values_.push_back(value);
  }

  const Fl_Progress &bar_;
  std::vector<float> values_;
};

TEST_F(RunTest, TheBarSaysWhenTheRunWaitsForAnotherInTheFolder) {
  write(folder, {red});
  fill(folder, {red.name}, "1");
  // Held on a descriptor of its own, the lock is another run's to the run.
  FolderLock other;
  ASSERT_EQ(other.try_take(folder.path()), FolderLock::Outcome::held);
  std::string label;
  int ticks = 0;
  {
    // Released after ten ticks with the label shown, or once the test has
    // waited past all patience without, so the run cannot wait for ever.
    const auto start = std::chrono::steady_clock::now();
    Ticker ticker(0.02, [&] {
      // Otherwise the bar names the image the run is at.
      const char *shown = w.Progress_Bar->label();
      if (shown && std::strncmp(shown, "waiting", 7) == 0) {
        label = shown;
        ++ticks;
      }
      if (ticks == 10 ||
          std::chrono::steady_clock::now() - start > fixture::patience)
        other.release();
    });
    const Press press = this->press();
    EXPECT_TRUE(press.alerts.empty());
  }
  EXPECT_EQ(label, "waiting for another run in this folder");
  EXPECT_EQ(w.Progress_Bar->label(), nullptr);
  expect_pyramid(folder.file(red.name), folder.file("conv_a.tif"), 1);
}

// A run with a stand-in tiffcp first on the path; the call whose arguments
// hold `when` waits in its step until the test lets it go (or kills it).
class LongStepTest : public RunTest {
protected:
  void slow_down(const std::string &when) {
    on_path.reset();
    tools.emplace(std::vector<std::string>{"tiffcp"});
    on_path.emplace(*tools, std::map<std::string, std::string>{
                                {"SLOW_TIFFCP_WHEN", when}});
  }
  // The stand-in's pid while it waits or works; 0 before and after.
  pid_t tool_in_step() const {
    const pid_t pid = tools->wait_for_pid("tiffcp", 0ms);
    return pid != 0 && stand_in::alive(pid) ? pid : 0;
  }

  std::optional<stand_in::Tools> tools;
  std::optional<stand_in::OnPath> on_path;
  xwin::Connection x;
};

// Regression: the window took no events while a tool ran, and the bar stood
// at full before the full-size tiling and the assemble.
TEST_F(LongStepTest, TheWindowAnswersAndTheBarMovesDuringALongStep) {
  write(folder, {red, blue});
  fill(folder, {red.name, blue.name}, "2");
  // The first image's assemble, held until the window has been seen to move
  // in it, and to go on ticking after; a window that took no events in it
  // would never be let go.
  slow_down("conv_a.tif");
  const BarValues bar(*w.Progress_Bar);
  std::vector<float> bar_in_step;
  bool moved = false, answered = false;
  int ticks_after_answer = 0;
  int to_x = -1, to_y = -1;
  {
    Ticker ticker(0.02, [&] {
      if (!tool_in_step())
        return;
      bar_in_step.push_back(w.Progress_Bar->value());
      if (!moved) {
        // Moved from outside, as a user or a window manager does.
        to_x = w.x() + 37;
        to_y = w.y() + 23;
        XMoveWindow(x.display(), fl_xid(&w), to_x, to_y);
        XSync(x.display(), False);
        moved = true;
      } else if (!answered) {
        answered = w.x() == to_x && w.y() == to_y;
      } else if (++ticks_after_answer == 10) {
        tools->let_go("tiffcp");
      }
    });
    const Press press = this->press();
    EXPECT_EQ(press.runs, 1);
    EXPECT_TRUE(press.alerts.empty());
  }
  EXPECT_TRUE(answered) << "the move was never seen in the step";
  EXPECT_FALSE(tools->waited_out("tiffcp"))
      << "the window took no events in the step";
  // The bar moved before the step, stood still in it, short of half (the
  // first image's assemble is part of its half), and was full at the end.
  ASSERT_FALSE(bar_in_step.empty());
  EXPECT_GT(bar_in_step.front(), 0.1f);
  EXPECT_LT(bar_in_step.front(), 0.5f);
  EXPECT_EQ(bar_in_step.front(), bar_in_step.back());
  const std::vector<float> &values = bar.values();
  EXPECT_GT(std::count_if(values.begin(), values.end(),
                          [&](float v) { return v < bar_in_step.front(); }),
            2);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(w.Progress_Bar->value(), 1.0f);
  for (const Image &i : {red, blue})
    expect_pyramid(folder.file(i.name),
                   folder.file(std::string("conv_") + i.name), 2);
}

TEST_F(LongStepTest, ClosingTheWindowDuringARunOffersToStopIt) {
  const struct {
    const char *answer;
    bool stops;
  } rows[] = {{"Stop", true}, {"Go on", false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.answer);
    fixture::TempDir in;
    write(in, {red, blue});
    fill(in, {red.name, blue.name}, "2");
    // The second image's assemble waits: to be stopped, or to be let go once
    // the question has been answered.
    slow_down("conv_b c.tif");
    if (!w.shown())
      w.show();
    pid_t tool = 0;
    bool let_go = false;
    Press press;
    {
      Ticker ticker(0.02, [&] {
        if (tool == 0 && (tool = tool_in_step()) != 0) {
          x.close(fl_xid(&w));
        } else if (tool != 0 && !row.stops && !let_go && alerts_so_far() > 0) {
          tools->let_go("tiffcp");
          let_go = true;
        }
      });
      press = this->press(nullptr, row.answer);
    }
    ASSERT_NE(tool, 0) << "the step never began";
    ASSERT_GE(press.alerts.size(), 1u);
    EXPECT_NE(press.alerts[0].text.find("Stop it?"), std::string::npos)
        << press.alerts[0].text;
    EXPECT_FALSE(stand_in::alive(tool));
    EXPECT_FALSE(tools->waited_out("tiffcp")) << "the tool was waited out";
    expect_pyramid(in.file(red.name), in.file("conv_a.tif"), 2);
    if (row.stops) {
      ASSERT_EQ(press.alerts.size(), 2u);
      EXPECT_EQ(press.alerts[1].text,
                "1 image was not made:\n" + in.file(blue.name) +
                    ": not finished: the run was stopped\n");
      // The image's level images, work files and partial pyramid are gone.
      EXPECT_EQ(in.names(),
                (std::vector<std::string>{"a.tif", "b c.tif", "conv_a.tif"}));
      // Hidden: the program's event loop then ends, and main returns 0.
      EXPECT_FALSE(w.shown());
    } else {
      EXPECT_EQ(press.alerts.size(), 1u);
      expect_pyramid(in.file(blue.name), in.file("conv_b c.tif"), 2);
      EXPECT_TRUE(w.shown());
    }
    EXPECT_EQ(press.runs, 1);
    expect_buttons_active();
  }
}

// The stop signals caught in this process while it lives, as the program
// catches them; then the actions before, and nothing caught.
class CaughtStopSignals {
public:
  CaughtStopSignals() {
    for (auto &[signal, action] : saved_)
      sigaction(signal, nullptr, &action);
    stop_signals::install();
  }
  ~CaughtStopSignals() {
    for (const auto &[signal, action] : saved_)
      sigaction(signal, &action, nullptr);
    stop_signals::forget();
  }
  CaughtStopSignals(const CaughtStopSignals &) = delete;
  CaughtStopSignals &operator=(const CaughtStopSignals &) = delete;

private:
  std::pair<int, struct sigaction> saved_[4] = {
      {SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}, {SIGPIPE, {}}};
};

// Regression: a kill during a window run killed the program at once and left
// the tools' work files in the folder, in the way of the next run.
TEST_F(LongStepTest, AStopSignalDuringARunStopsItCleansUpAndHidesTheWindow) {
  write(folder, {red, blue});
  fill(folder, {red.name, blue.name}, "2");
  slow_down("conv_b c.tif");
  const CaughtStopSignals caught;
  pid_t tool = 0;
  Press press;
  {
    Ticker ticker(0.02, [&] {
      if (tool == 0 && (tool = tool_in_step()) != 0)
        std::raise(SIGTERM);
    });
    press = this->press();
  }
  ASSERT_NE(tool, 0) << "the step never began";
  EXPECT_FALSE(tools->waited_out("tiffcp")) << "the tool was waited out";
  EXPECT_FALSE(stand_in::alive(tool));
  EXPECT_EQ(stop_signals::first(), SIGTERM);
  // No one may be there to close a message window: the message goes to
  // standard error.
  EXPECT_TRUE(press.alerts.empty()) << press.alerts[0].text;
  EXPECT_NE(press.err.find("1 image was not made:\n" + folder.file(blue.name) +
                           ": not finished: the run was stopped\n"),
            std::string::npos)
      << press.err;
  EXPECT_NE(press.err.find("queldor: stopped by signal 15 (Terminated)"),
            std::string::npos)
      << press.err;
  expect_pyramid(folder.file(red.name), folder.file("conv_a.tif"), 2);
  EXPECT_EQ(folder.names(),
            (std::vector<std::string>{"a.tif", "b c.tif", "conv_a.tif"}));
  EXPECT_FALSE(w.shown());
  EXPECT_EQ(press.runs, 1);
  expect_buttons_active();
}

// The window's picture once drawing is done: unchanged over a short while,
// and of more than one colour.
std::vector<char> settled_picture(Display *display, Window window) {
  std::vector<char> last, settled;
  fixture::eventually(
      [&] {
        std::vector<char> now = xwin::picture(display, window);
        if (!now.empty() && now == last &&
            std::adjacent_find(now.begin(), now.end(),
                               std::not_equal_to<>()) != now.end())
          settled = std::move(now);
        else
          last = std::move(now);
        return !settled.empty();
      },
      fixture::patience, 100ms);
  return settled;
}

bool looks_like(Display *display, Window window,
                const std::vector<char> &expected) {
  return fixture::eventually(
      [&] { return xwin::picture(display, window) == expected; },
      fixture::patience, 100ms);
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
    const Window window = x.wait_for_window_of(program.pid());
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
    const int status = program.wait_for_end();
    ASSERT_NE(status, -1) << "still running after its window was closed";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Program, AStopSignalWhileIdleEndsItAtOnceWithStatus128PlusTheSignal) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  xwin::Connection x;
  for (const int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    Program program({});
    ASSERT_GT(program.pid(), 0);
    ASSERT_NE(x.wait_for_window_of(program.pid()), 0u) << "no window shown";
    ASSERT_EQ(kill(program.pid(), signal), 0);
    const int status = program.wait_for_end();
    ASSERT_NE(status, -1) << "still running after the signal";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
  }
}

// Regression: a write past a file-size limit (SIGXFSZ) killed the window
// when it made an image directly, and left the hidden file behind.
TEST(Program, TheSignalOfAFileSizeLimitDoesNotEndIt) {
  xwin::Connection x;
  Program program({});
  ASSERT_GT(program.pid(), 0);
  const Window window = x.wait_for_window_of(program.pid());
  ASSERT_NE(window, 0u) << "no window shown";
  // The signal is the program's before the close is even sent, so it has
  // taken it by the time it ends, however long that takes.
  ASSERT_EQ(kill(program.pid(), SIGXFSZ), 0);
  x.close(window);
  const int status = program.wait_for_end();
  ASSERT_NE(status, -1) << "still running after its window was closed";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
