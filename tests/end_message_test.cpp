// The end of a run in the window, under a display: what the end window
// says and does, RUN with nothing chosen, and the bar's label and shares.
// First: the X headers that the window's headers bring in define macros.
#include <gtest/gtest.h>

#include "app/window/EndWindow.h"
#include "app/window/PyramidWindow.h"
#include "pyramid/memory.h"

#include "stand_ins.h"
#include "tiff_fixtures.h"
#include "x_windows.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <typeinfo>
#include <utility>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string text_of(const char *text) { return text ? text : "(null)"; }

// The text of every message window (fl_alert) that opens while it lives,
// each closed at once, so that a press that shows one returns.
class Messages {
public:
  Messages() { Fl::add_timeout(0.0, look, this); }
  ~Messages() { Fl::remove_timeout(look, this); }
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;

  const std::vector<std::string> &texts() const { return texts_; }

private:
  static void look(void *v) {
    auto *self = static_cast<Messages *>(v);
    Fl_Window *form = fl_message_icon()->window();
    if (form->shown()) {
      std::string text;
      // The message is the first box besides the icon.
      for (int i = 0; i < form->children() && text.empty(); ++i)
        if (form->child(i) != fl_message_icon() &&
            typeid(*form->child(i)) == typeid(Fl_Box))
          text = text_of(form->child(i)->label());
      self->texts_.push_back(text);
      form->hide();
    }
    Fl::repeat_timeout(0.01, look, v);
  }

  std::vector<std::string> texts_;
};

struct Image {
  const char *name;
  std::uint32_t width, height;
};

class EndTest : public testing::Test {
protected:
  void TearDown() override {
    w.End_Window->hide();
    w.Chooser_Images->hide();
  }

  void fill(const std::vector<Image> &images,
            const std::vector<std::string> &missing = {}) {
    w.Output_Folder->value(folder.path().c_str());
    w.Browser_Images->clear();
    for (const Image &i : images) {
      fixture::write_tiff(folder.file(i.name),
                          {fixture::uniform(i.width, i.height, {8, 40, 200})});
      w.Browser_Images->add(i.name);
    }
    for (const std::string &name : missing)
      w.Browser_Images->add(name.c_str());
    w.Input_Levels->value("1");
  }

  // Presses RUN; what it wrote to standard output.
  std::string press() {
    CaptureStdout();
    w.Button_Undistort->do_callback();
    return GetCapturedStdout();
  }

  std::string summary() const { return w.End_Window->summary_text(); }

  std::vector<std::string> list() const {
    std::vector<std::string> lines;
    Fl_Hold_Browser *browser = w.End_Window->Browser_Made;
    for (int i = 1; i <= browser->size(); ++i)
      lines.push_back(text_of(browser->text(i)));
    return lines;
  }

  fixture::TempDir folder;
  PyramidWindow w{370, 540, "QUELDOR"};
};

std::uint64_t file_size(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? std::uint64_t(status.st_size) : 0;
}

// Runs the event loop until `done` holds, or all patience has passed.
bool handle_events_until(const std::function<bool()> &done) {
  return fixture::eventually([&] {
    Fl::wait(0.05);
    return done();
  }, fixture::patience, std::chrono::milliseconds(0));
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_F(EndTest, AfterARunTheEndWindowNamesWhatWasMadeAndWhatWasNot) {
  const Messages messages;
  fill({{"a.tif", 40, 30}});
  press();
  ASSERT_TRUE(w.End_Window->shown());
  std::string text = summary();
  const std::string size = mebibytes(file_size(folder.file("conv_a.tif")));
  EXPECT_EQ(text.rfind("1 pyramid was made, " + size + ", in ", 0), 0u)
      << text;
  EXPECT_TRUE(contains(text, "It is " + folder.file("conv_a.tif") + ".\n"))
      << text;
  EXPECT_FALSE(w.End_Window->Browser_Made->Fl_Widget::visible());
  EXPECT_TRUE(w.End_Window->Button_Open_Folder->active());
  EXPECT_FALSE(w.End_Window->Button_View->visible()) << "no viewer is set";
  EXPECT_EQ(w.End_Window->chosen_pyramid(), folder.file("conv_a.tif"));

  fill({{"a.tif", 40, 30}, {"@b.tif", 20, 20}}, {"nope.tif"});
  const std::string out = press();
  EXPECT_TRUE(contains(out, "\nkoniec\n")) << out;
  ASSERT_TRUE(w.End_Window->shown());
  text = summary();
  EXPECT_EQ(text.rfind("2 pyramids were made, ", 0), 0u) << text;
  EXPECT_TRUE(contains(text, "They are in " + folder.path() + ".\n")) << text;
  EXPECT_TRUE(contains(text, "\n1 image was not made:\n" +
                                 folder.file("nope.tif") + ": no such file\n"))
      << text;
  EXPECT_TRUE(w.End_Window->Browser_Made->Fl_Widget::visible());
  EXPECT_EQ(list(), (std::vector<std::string>{"conv_a.tif", "conv_@b.tif"}));
  EXPECT_TRUE(messages.texts().empty()) << messages.texts().front();
  // For a person to look at (docs/development.md), once it is drawn.
  handle_events_until([&] { return !w.End_Window->damage(); });
  xwin::screenshot_if_asked(fl_display, fl_xid(w.End_Window.get()),
                            "end-window");

  fill({}, {"nope.tif"});
  press();
  EXPECT_EQ(summary().rfind("0 pyramids were made, in ", 0), 0u) << summary();
  EXPECT_FALSE(w.End_Window->Button_Open_Folder->active());
}

TEST_F(EndTest, ViewIsShownOnceAViewerIsSetAndTakesTheChosenPyramid) {
  std::vector<std::string> viewed;
  w.view_pyramid = [&](const std::string &pyramid) {
    viewed.push_back(pyramid);
  };
  fill({{"a.tif", 40, 30}, {"b.tif", 20, 20}});
  press();
  ASSERT_TRUE(w.End_Window->Button_View->visible());
  w.End_Window->Button_View->do_callback();
  w.End_Window->Browser_Made->select(2);
  w.End_Window->Button_View->do_callback();
  EXPECT_EQ(viewed, (std::vector<std::string>{folder.file("conv_a.tif"),
                                              folder.file("conv_b.tif")}));
}

TEST_F(EndTest, ADoubleClickOnAListedImageViewsItsPyramidWhenThereIsOne) {
  std::vector<std::string> viewed;
  w.view_pyramid = [&](const std::string &pyramid) {
    viewed.push_back(pyramid);
  };
  fill({{"a.tif", 40, 30}, {"b.tif", 20, 20}});
  press();
  ASSERT_EQ(remove(folder.file("conv_b.tif").c_str()), 0);
  // The Levels field names no pyramid, so a blank-looking one stops nothing.
  w.Input_Levels->value("-1");
  const auto click_line = [&](int line, int clicks) {
    w.Browser_Images->value(line);
    Fl::event_clicks(clicks);
    w.Browser_Images->do_callback();
    Fl::event_clicks(0);
  };
  click_line(1, 0); // a single click views nothing
  click_line(2, 1); // b.tif's pyramid is gone
  click_line(1, 1);
  EXPECT_EQ(viewed, std::vector<std::string>{folder.file("conv_a.tif")});
}

TEST_F(EndTest, RunWithNothingChosenSaysSoAndRunsNothing) {
  const Messages messages;
  w.Output_Folder->value(folder.path().c_str());
  w.Browser_Images->clear();
  const std::string out = press();
  EXPECT_EQ(out, "") << "a run was started";
  EXPECT_EQ(messages.texts(),
            std::vector<std::string>{nothing_chosen_message});
  EXPECT_FALSE(w.End_Window->shown());
  EXPECT_TRUE(folder.names().empty());
}

// The label and the value of the bar each time the label changes.
class BarLabels {
public:
  explicit BarLabels(const Fl_Progress &bar) : bar_(bar) {
    Fl::add_check(look, this);
  }
  ~BarLabels() { Fl::remove_check(look, this); }
  BarLabels(const BarLabels &) = delete;
  BarLabels &operator=(const BarLabels &) = delete;

  const std::vector<std::pair<std::string, float>> &seen() const {
    return seen_;
  }

private:
  static void look(void *v) {
    auto *self = static_cast<BarLabels *>(v);
    const std::string label = text_of(self->bar_.label());
    if (self->seen_.empty() || self->seen_.back().first != label)
      self->seen_.emplace_back(label, self->bar_.value());
  }

  const Fl_Progress &bar_;
  std::vector<std::pair<std::string, float>> seen_;
};

// Regression: each image had an equal share of the bar, however large.
TEST_F(EndTest, TheBarNamesEachImageAndGivesItAShareByItsSize) {
  fill({{"large.tif", 300, 200}, {"small.tif", 12, 10}});
  const double large = double(file_size(folder.file("large.tif")));
  const double small = double(file_size(folder.file("small.tif")));
  std::vector<std::pair<std::string, float>> seen;
  {
    const BarLabels labels(*w.Progress_Bar);
    press();
    seen = labels.seen();
  }
  // Bare before the first image and after the run; the second image starts
  // where the first one's share ends, which is most of the bar.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("(null)"), 0.0f));
  EXPECT_EQ(seen[1], std::make_pair(std::string("image 1 of 2: large.tif"),
                                    0.0f));
  EXPECT_EQ(seen[2].first, "image 2 of 2: small.tif");
  EXPECT_FLOAT_EQ(seen[2].second, float(large / (large + small)));
  EXPECT_GT(seen[2].second, 0.9f);
  EXPECT_EQ(w.Progress_Bar->label(), nullptr);
  EXPECT_EQ(w.Progress_Bar->value(), 1.0f);
}

TEST_F(EndTest, OpenFolderStartsTheOpenerWithoutWaitingAndReapsIt) {
  fill({{"a.tif", 40, 30}});
  press();
  const struct {
    const char *what;
    int status;
    const char *problem; // the end of the line shown, none when it opened
  } rows[] = {
      {"opened", 0, nullptr},
      {"failed", 4, ": exit status 4"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const stand_in::Opener opener;
    w.End_Window->Button_Open_Folder->do_callback();
    // Back from the press while the opener holds: it was not waited for.
    const auto started = opener.started();
    ASSERT_TRUE(started) << "the opener was not started";
    ASSERT_EQ(started->size(), 2u);
    EXPECT_EQ((*started)[1], folder.path());
    const pid_t pid = static_cast<pid_t>(std::stol(started->front()));
    EXPECT_TRUE(stand_in::alive(pid));
    opener.let_go(row.status);
    EXPECT_TRUE(handle_events_until([&] { return !stand_in::alive(pid); }))
        << "the opener was never reaped";
    const std::string shown = text_of(w.End_Window->Box_Opener->label());
    if (row.problem)
      EXPECT_EQ(shown, "The folder was not opened: xdg-open " +
                           folder.path() + row.problem);
    else
      EXPECT_EQ(shown, "(null)");
  }
  // With no opener on the path, the end window says so at once.
  const fixture::TempDir empty;
  const std::string path = text_of(std::getenv("PATH"));
  setenv("PATH", empty.path().c_str(), 1);
  w.End_Window->Button_Open_Folder->do_callback();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(text_of(w.End_Window->Box_Opener->label()),
            "The folder was not opened: xdg-open " + folder.path() +
                ": could not be started: No such file or directory");
}

} // namespace
