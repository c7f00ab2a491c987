// The options dialog of a real window, under the display the test command
// gives: each option set through its widget makes the file queldor-batch
// makes with the same settings.

// First: the X headers that the window's headers bring in define macros
// (None, Bool, Status) that would break it.
#include <gtest/gtest.h>

#include "app/window/PyramidWindow.h"
#include "pyramid/runner.h"

#include "tiff_fixtures.h"
#include "x_windows.h"

#include <FL/Fl.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Spinner.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>

namespace {

using Arguments = std::vector<std::string>;

// A null C string becomes the text "(null)", so each EXPECT_EQ compares std::strings and an unset
// label or value shows in the failure message rather than being read through a null pointer.
std::string text_of(const char *text) { return text ? text : "(null)"; }

// While it lives, every message window that opens is counted and closed,
// so that a press that shows one returns.
class AlertCloser {
public:
  // The zero delay runs look on the next pass of FLTK's event loop, and look then reschedules
  // itself every 10 ms. The destructor removes it, so it is never called with this after the
  // closer is gone; copying is deleted because the timeout is keyed on this address.
  AlertCloser() { Fl::add_timeout(0.0, look, this); }
  ~AlertCloser() { Fl::remove_timeout(look, this); }
  AlertCloser(const AlertCloser &) = delete;
  AlertCloser &operator=(const AlertCloser &) = delete;
  // The text of each, as far as its first line.
  std::vector<std::string> alerts;

private:
  // fl_message_icon() belongs to FLTK's shared message window, so its window() is that form, and a
  // shown form means a message is open.
  static void look(void *v) {
    Fl_Window *form = fl_message_icon()->window();
    if (form->shown()) {
      std::string text;
      // Keeps the label of the first labelled child other than the icon; the text.empty() test
      // stops later labelled children from replacing it.
      for (int i = 0; i < form->children(); ++i)
        if (form->child(i) != fl_message_icon() && form->child(i)->label() &&
            text.empty())
          text = form->child(i)->label();
      static_cast<AlertCloser *>(v)->alerts.push_back(text);
      // Hiding the form ends the message's modal wait, so the call that showed it returns and the
      // press goes on.
      form->hide();
    }
    Fl::repeat_timeout(0.01, look, v);
  }
};

// An option's value as the dialog is given it: a word, a number, a
// folder; "on" ticks a switch.
struct Setting {
  std::string option, value;
};

// Sets the option's widget as a user does, and tells the dialog.
void set_through_widget(OptionsDialog &dialog, const Setting &setting) {
  SCOPED_TRACE(setting.option);
  Fl_Widget *widget = dialog.widget_of(setting.option);
  ASSERT_NE(widget, nullptr);
  ASSERT_TRUE(widget->active()) << "inactive";
  // The widget's class picks how the text is applied: a choice must already hold an item of that
  // text, a check button is ticked only by "on", a spinner takes the number atof reads (0 for text
  // that is no number), and inputs take the text as typed.
  if (auto *choice = dynamic_cast<Fl_Choice *>(widget)) {
    ASSERT_NE(choice->find_item(setting.value.c_str()), nullptr);
    choice->value(choice->find_item(setting.value.c_str()));
  } else if (auto *check = dynamic_cast<Fl_Check_Button *>(widget)) {
    check->value(setting.value == "on");
  } else if (auto *typed = dynamic_cast<Fl_Input_Choice *>(widget)) {
    typed->value(setting.value.c_str());
  } else if (auto *spinner = dynamic_cast<Fl_Spinner *>(widget)) {
    spinner->value(std::atof(setting.value.c_str()));
  } else if (auto *input = dynamic_cast<Fl_Input *>(widget)) {
    input->value(setting.value.c_str());
  } else {
    FAIL() << "a widget of no known kind";
  }
  // Setting a value from code does not run the widget's callback; calling it is what tells the
  // dialog of the change, as a user's edit would.
  widget->do_callback();
}

// Not a multiple of 4 anywhere, so that the rounding and the codecs show.
fixture::Page source_page() {
  return {300, 200, [](std::uint32_t x, std::uint32_t y) {
            return fixture::Rgba{std::uint8_t(x * 7 + 1),
                                 std::uint8_t(y * 5 + 2),
                                 std::uint8_t((x ^ y) | 3)};
          }};
}

const char *const image = "a b.tif";
const char *const pyramid = "conv_a b.tif";

// A window with one image chosen, and queldor-batch's own folder of the
// same image beside it.
class DialogTest : public testing::Test {
public:
  // Each folder gets the same image, so the window writes only into in and queldor-batch only into
  // batch_in, and their pyramids can be compared byte for byte.
  DialogTest() {
    fixture::write_tiff(in.file(image), {source_page()});
    fixture::write_tiff(batch_in.file(image), {source_page()});
    w.Output_Folder->value(in.path().c_str());
    w.Browser_Images->add(image);
  }
  ~DialogTest() override {
    // Checked for null, since a test may never open the dialog.
    if (w.Options_Dialog)
      w.Options_Dialog->Chooser_Output->hide();
    w.Chooser_Images->hide();
  }

  OptionsDialog &open_dialog() {
    w.Button_Options->do_callback();
    EXPECT_TRUE(w.Options_Dialog && w.Options_Dialog->shown());
    return *w.Options_Dialog;
  }

  // Sets the options through the dialog and presses OK.
  void choose(const std::vector<Setting> &settings) {
    OptionsDialog &dialog = open_dialog();
    for (const Setting &setting : settings)
      set_through_widget(dialog, setting);
    // OK is inactive while a setting is refused; the problem box then holds the reason, which the
    // failure shows.
    ASSERT_TRUE(dialog.Button_OK->active()) << dialog.Box_Problem->label();
    dialog.Button_OK->do_callback();
    EXPECT_FALSE(dialog.shown());
  }

  // Presses RUN; what the run wrote on standard output. The message at
  // its end, when it has one, is `told`.
  std::string press_run(const std::string &told = "") {
    // Made before the press, so any message the run shows is closed while the callback runs; with
    // told empty no message may appear, otherwise exactly that one.
    AlertCloser closer;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    w.Button_Undistort->do_callback();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(closer.alerts, told.empty() ? std::vector<std::string>()
                                          : std::vector<std::string>{told})
        << err;
    return out;
  }

  // queldor-batch's run of its copy of the image; what it wrote on
  // standard output, its folder's path as the window's.
  std::string run_batch(const Arguments &arguments) {
    Arguments given = arguments;
    given.push_back(batch_in.file(image));
    const fixture::Output ran = fixture::run_queldor_batch(given);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string out = ran.out;
    // Every occurrence of batch_in's path becomes in's, so a trace naming the batch copy reads as
    // the window's would.
    for (std::size_t at; (at = out.find(batch_in.path())) != std::string::npos;)
      out.replace(at, batch_in.path().size(), in.path());
    return out;
  }

  fixture::TempDir in, batch_in;
  // Declared after the folders, so it is made after them and destroyed before them.
  PyramidWindow w{370, 540, "QUELDOR"};
};

// Rows with direct leave out --engine, and the direct levels-auto row gives no options at all, so
// queldor-batch's own defaults are the direct engine and automatic levels; the window starts with
// tools and 4 levels, which the other rows spell out.
struct Row {
  const char *what;
  std::vector<Setting> settings;
  Arguments batch; // queldor-batch's options for the same
};

// Comes first in each row that has it: under tools the other options' widgets are inactive, and
// set_through_widget asserts that a widget is active.
const Setting direct{"engine", "direct"};

const Row rows[] = {
    {"as the window starts", {}, {"--engine=tools", "--levels=4"}},
    {"engine", {direct}, {"--engine=direct", "--levels=4"}},
    {"levels", {{"levels", "2"}}, {"--engine=tools", "--levels=2"}},
    {"levels auto", {{"levels", "auto"}}, {"--engine=tools", "--levels=auto"}},
    {"levels auto, direct", {direct, {"levels", "auto"}}, {}},
    {"compression",
     {direct, {"compression", "deflate"}},
     {"--levels=4", "--compression=deflate"}},
    {"quality",
     {direct, {"compression", "jpeg"}, {"quality", "60"}},
     {"--levels=4", "--compression=jpeg", "--quality=60"}},
    {"fallback compression",
     {direct, {"compression", "webp"}, {"fallback-compression", "zstd"}},
     {"--levels=4", "--compression=webp", "--fallback-compression=zstd"}},
    {"lossless",
     {direct, {"compression", "webp"}, {"lossless", "on"}},
     {"--levels=4", "--compression=webp", "--lossless"}},
    {"tile size",
     {direct, {"tile-size", "32"}},
     {"--levels=4", "--tile-size=32"}},
    {"samples",
     {direct, {"samples", "rgb8"}},
     {"--levels=4", "--samples=rgb8"}},
    {"layout", {direct, {"layout", "both"}}, {"--levels=4", "--layout=both"}},
    {"rounding",
     {direct, {"rounding", "nearest"}},
     {"--levels=4", "--rounding=nearest"}},
    {"update",
     {{"update", "on"}},
     {"--engine=tools", "--levels=4", "--update"}},
    {"update, direct", {direct, {"update", "on"}}, {"--levels=4", "--update"}},
};

TEST(OptionsDialog, EachOptionMakesTheFileQueldorBatchMakesWithIt) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A local subclass with an empty TestBody gives each row a fresh window and fresh folders.
    struct Run : DialogTest {
      void TestBody() override {}
    } t;
    t.choose(row.settings);
    // Parsing the row's options with an image name appended checks that queldor-batch takes them,
    // and tells which engine they choose.
    const CliParse parse = parse_cli([&] {
      Arguments a = row.batch;
      a.push_back("x.tif");
      return a;
    }());
    ASSERT_FALSE(parse.usage_error) << *parse.usage_error;
    const std::string window_out = t.press_run();
    const std::string batch_out = t.run_batch(row.batch);
    EXPECT_EQ(fixture::read_bytes(t.in.file(pyramid)),
              fixture::read_bytes(t.batch_in.file(pyramid)));
    // Without this, two runs that each made nothing could compare equal.
    EXPECT_FALSE(fixture::read_bytes(t.in.file(pyramid)).empty());
    // Only the tools engine writes a trace on standard output; under direct the window's output
    // stays empty.
    const bool tools = parse.options.tools;
    if (tools)
      // The same trace, "koniec" last, whatever the options.
      EXPECT_EQ(window_out, batch_out);
    else
      EXPECT_EQ(window_out, "");
    const std::vector<std::string> names = {image, pyramid};
    EXPECT_EQ(t.in.names(), names) << "work files are left";
  }
}

TEST_F(DialogTest, TheCommandLineShownIsTheSettingsQuotedAndCanBeCopied) {
  choose({direct, {"compression", "jpeg"}, {"quality", "70"}});
  OptionsDialog &dialog = open_dialog();
  const std::string line =
      trace_line({"queldor-batch", "--levels=4", "--compression=jpeg",
                  "--quality=70", in.file(image)});
  EXPECT_EQ(text_of(dialog.Output_Command->value()), line);
  dialog.Button_Copy->do_callback();
  Fl_Window paste_window(10, 10, 200, 30);
  Fl_Input target(0, 0, 200, 30);
  paste_window.end();
  paste_window.show();
  // Fl::paste's second argument picks FLTK's source, 0 the selection buffer and 1 the clipboard,
  // so Copy must have filled both.
  for (int clipboard : {0, 1}) {
    target.value("");
    Fl::paste(target, clipboard);
    EXPECT_EQ(text_of(target.value()), line) << "clipboard " << clipboard;
  }
  paste_window.hide();
  dialog.Button_Cancel->do_callback();
}

TEST_F(DialogTest, OptionsTheToolsDoNotTakeAreInactiveWhileTheyAreChosen) {
  OptionsDialog &dialog = open_dialog();
  const auto actives = [&] {
    std::vector<std::string> active;
    for (const OptionSpec *option : dialog_options())
      if (dialog.widget_of(option->name)->active())
        active.push_back(option->name);
    return active;
  };
  // Under tools only these four widgets take input; choosing direct makes every option's widget
  // active, and going back to tools restores the four.
  const std::vector<std::string> with_tools = {"engine", "levels", "output-dir",
                                               "update"};
  EXPECT_EQ(actives(), with_tools);
  set_through_widget(dialog, direct);
  EXPECT_EQ(actives().size(), dialog_options().size());
  if (std::getenv("QUELDOR_SCREENSHOTS")) {
    // Mapped and drawn only once the server has answered.
    for (int i = 0; i < 20; ++i)
      Fl::wait(0.05);
    xwin::screenshot_if_asked(fl_display, fl_xid(&dialog), "options-dialog");
  }
  set_through_widget(dialog, {"engine", "tools"});
  EXPECT_EQ(actives(), with_tools);
  dialog.Button_Cancel->do_callback();
}

TEST_F(DialogTest, SettingsQueldorBatchRefusesCannotBeTaken) {
  OptionsDialog &dialog = open_dialog();
  set_through_widget(dialog, direct);
  // 100 is not a multiple of 16, so OK goes inactive with the reason shown; 96 is 6 x 16 and
  // clears it.
  set_through_widget(dialog, {"tile-size", "100"});
  EXPECT_FALSE(dialog.Button_OK->active());
  EXPECT_EQ(
      text_of(dialog.Box_Problem->label()),
      "the tile size must be a multiple of 16 from 16 to 4096, not '100'");
  set_through_widget(dialog, {"tile-size", "96"});
  EXPECT_TRUE(dialog.Button_OK->active());
  EXPECT_EQ(text_of(dialog.Box_Problem->label()), "");
  dialog.Button_Cancel->do_callback();
}

TEST_F(DialogTest, SettingsLastCancelKeepsThemAndTheFormLineShowsThem) {
  const std::string start = text_of(w.Box_Form->label());
  EXPECT_EQ(start, "tools: none, 256 px, rgb8, pages, floor");
  EXPECT_EQ(w.Box_Form->labelsize(), 11);
  choose({direct, {"compression", "jpeg"}, {"levels", "auto"}});
  // No quality was chosen, so 85 is the dialog's default; the samples field reads keep under
  // direct, where the tools line read rgb8.
  EXPECT_EQ(text_of(w.Box_Form->label()),
            "direct: jpeg 85, 256 px, keep, pages, floor");
  EXPECT_EQ(text_of(w.Input_Levels->value()), "") << "auto is a blank field";
  OptionsDialog &dialog = open_dialog();
  set_through_widget(dialog, {"compression", "lzw"});
  dialog.Button_Cancel->do_callback();
  // Changed in the window while the dialog is closed; the dialog must show 3 when reopened, so it
  // takes levels from the window on each opening.
  w.Input_Levels->value("3");
  // The dialog opened is the same object the reference dialog still refers to.
  open_dialog();
  const auto *compression =
      static_cast<Fl_Choice *>(dialog.widget_of("compression"));
  EXPECT_EQ(text_of(compression->text()), "jpeg");
  EXPECT_EQ(
      text_of(
          static_cast<Fl_Input_Choice *>(dialog.widget_of("levels"))->value()),
      "3");
  // Defaults: the window's start again.
  dialog.Button_Defaults->do_callback();
  dialog.Button_OK->do_callback();
  EXPECT_EQ(text_of(w.Box_Form->label()), start);
  EXPECT_EQ(text_of(w.Input_Levels->value()), "4");
}

TEST_F(DialogTest, TheLongestFormLineFitsItsBox) {
  choose({direct,
          {"compression", "webp"},
          {"quality", "100"},
          {"tile-size", "4096"},
          {"samples", "rgb8"},
          {"layout", "subifd"},
          {"rounding", "nearest"},
          {"update", "on"}});
  const char *line = w.Box_Form->label();
  // Measured in the box's own font and size, so the line must fit the box's width as drawn.
  fl_font(w.Box_Form->labelfont(), w.Box_Form->labelsize());
  EXPECT_LE(fl_width(line), w.Box_Form->w()) << line;
}

// The image folder may be read-only: the work files of either engine go
// into the output folder.
TEST_F(DialogTest, AnOutputFolderTakesEveryFileOfEitherEngine) {
  for (const char *engine : {"tools", "direct"}) {
    SCOPED_TRACE(engine);
    fixture::TempDir out, batch_out;
    // Only the window's run happens while the image folder is read-only, so a work file written
    // there would fail; the mode is restored before queldor-batch runs and before the folder is
    // removed.
    chmod(in.path().c_str(), 0555);
    choose({{"engine", engine}, {"output-dir", out.path()}});
    press_run();
    chmod(in.path().c_str(), 0755);
    run_batch({std::string("--engine=") + engine, "--levels=4",
               "--output-dir=" + batch_out.path()});
    EXPECT_EQ(fixture::read_bytes(out.file(pyramid)),
              fixture::read_bytes(batch_out.file(pyramid)));
    EXPECT_EQ(out.names(), std::vector<std::string>{pyramid});
    EXPECT_EQ(in.names(), std::vector<std::string>{image});
  }
}

TEST_F(DialogTest, TheOutputFolderIsChosenWithAFolderChooser) {
  fixture::TempDir out;
  OptionsDialog &dialog = open_dialog();
  dialog.Button_Output_Folder->do_callback();
  Fl_File_Chooser *chooser = dialog.Chooser_Output.get();
  EXPECT_TRUE(chooser->shown());
  EXPECT_EQ(chooser->type(), Fl_File_Chooser::DIRECTORY);
  chooser->directory(out.path().c_str());
  chooser->value(out.path().c_str());
  Fl_Group *chooser_window = chooser->newButton->window();
  // std::function lets the lambda call itself; the search is depth first and returns the first
  // Fl_Return_Button in any nested group.
  std::function<Fl_Return_Button *(Fl_Group *)> find_ok =
      [&](Fl_Group *group) -> Fl_Return_Button * {
    for (int i = 0; i < group->children(); ++i) {
      if (auto *button = dynamic_cast<Fl_Return_Button *>(group->child(i)))
        return button;
      if (Fl_Group *inner = group->child(i)->as_group())
        if (Fl_Return_Button *found = find_ok(inner))
          return found;
    }
    return nullptr;
  };
  Fl_Return_Button *ok = find_ok(chooser_window);
  ASSERT_NE(ok, nullptr);
  // OK closes the chooser and hands its value to the dialog, which fills the output-dir field and
  // adds --output-dir to the shown command line.
  ok->do_callback();
  EXPECT_FALSE(chooser->shown());
  EXPECT_EQ(
      text_of(static_cast<Fl_Input *>(dialog.widget_of("output-dir"))->value()),
      out.path());
  EXPECT_NE(text_of(dialog.Output_Command->value())
                .find("--output-dir=" + out.path()),
            std::string::npos);
  dialog.Button_Cancel->do_callback();
}

// The window makes them one at a time, on its own thread, queldor-batch
// at once: the files are the same.
TEST_F(DialogTest, SeveralImagesMadeDirectlyAreQueldorBatchs) {
  fixture::write_tiff(in.file("c.tif"), {fixture::uniform(90, 60, {1, 2, 3})});
  fixture::write_tiff(batch_in.file("c.tif"),
                      {fixture::uniform(90, 60, {1, 2, 3})});
  w.Browser_Images->add("c.tif");
  choose({direct, {"compression", "zstd"}});
  press_run();
  // queldor-batch runs in batch_in with names relative to it and makes both images at once with
  // --jobs=2.
  const fixture::Output ran = fixture::run_queldor_batch(
      {"--levels=4", "--compression=zstd", "--jobs=2", image, "c.tif"},
      batch_in.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const char *made : {pyramid, "conv_c.tif"})
    EXPECT_EQ(fixture::read_bytes(in.file(made)),
              fixture::read_bytes(batch_in.file(made)))
        << made;
}

// The update switch leaves a pyramid that is already the one it would make.
TEST_F(DialogTest, UpdateLeavesAPyramidThatIsUpToDate) {
  // Only the update switch is set, so this runs the tools engine the window starts with.
  choose({{"update", "on"}});
  press_run();
  struct stat before {
  }, after{};
  // Inode and modification time after the first run: a second run that rewrote or replaced the
  // file would change one of them.
  ASSERT_EQ(stat(in.file(pyramid).c_str(), &before), 0);
  press_run("1 image was up to date, not made again\n");
  ASSERT_EQ(stat(in.file(pyramid).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

} // namespace
