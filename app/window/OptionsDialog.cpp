// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/OptionsDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Spinner.H>
#include <algorithm>
#include <cstdlib>

namespace {

// Rows are 28 pixels apart from a top margin of 10, and the window adds 150 pixels below the rows
// for the command, the problem line and the buttons: with 10 options, rows_height() is 10 + 10 *
// 28 = 290 and the dialog is 440 tall.
const int row_height = 28;
const int first_row = 10;
const int field_x = 190;
const int field_w = 170;
const int dialog_w = 460;

int rows_height() {
  return first_row + int(dialog_options().size()) * row_height;
}

// The widget a value of the option's kind is chosen with: a switch is
// ticked, a word picked, a count typed or stepped through its range (and a
// count that takes words, such as auto, picked or typed), a folder typed
// or chosen.
Fl_Widget *widget_for(const OptionSpec &option, int y) {
  // FLTK's label() keeps this pointer and does not copy the text, so the option's label string
  // must outlive the widget made here.
  const char *label = option.label.c_str();
  switch (option.kind) {
  case ValueKind::none:
    // An option that takes no value is a plain on or off switch.
    return new Fl_Check_Button(field_x, y, field_w, 24, label);
  case ValueKind::choice: {
    auto *choice = new Fl_Choice(field_x, y, field_w, 24, label);
    for (const std::string &word : option.words)
      choice->add(word.c_str());
    return choice;
  }
  case ValueKind::count:
    if (!option.words.empty()) {
      auto *input = new Fl_Input_Choice(field_x, y, field_w, 24, label);
      for (const std::string &word : option.words)
        input->add(word.c_str());
      return input;
    } else {
      auto *spinner = new Fl_Spinner(field_x, y, field_w, 24, label);
      // The spinner can only step between the option's least and most values, by its step.
      spinner->range(double(option.least), double(option.most));
      spinner->step(double(option.step));
      return spinner;
    }
  default: {
    // Every other kind is typed text. It is wider than the other fields, and the output folder's
    // "..." button is placed at field_x + 235, just past it. FL_WHEN_CHANGED runs the callback on
    // each keystroke, so the command line follows the typing.
    auto *input = new Fl_Input(field_x, y, 230, 24, label);
    input->when(FL_WHEN_CHANGED);
    return input;
  }
  }
}

// Builds a std::string from a null pointer as empty text, because a std::string cannot be built
// from null.
std::string text_of(const char *text) { return text ? text : ""; }

// What the widget shows, as the option's text.
std::string widget_value(const OptionSpec &option, Fl_Widget *widget) {
  switch (option.kind) {
  case ValueKind::none:
    // A ticked box gives "on" and an unticked one gives empty text, which is the same test that
    // take_widgets uses for settings_.on.
    return static_cast<Fl_Check_Button *>(widget)->value() ? "on" : "";
  case ValueKind::choice: {
    const int picked = static_cast<Fl_Choice *>(widget)->value();
    // Fl_Choice gives -1 when nothing is picked, which becomes empty text. Otherwise it gives an
    // index into the words, in the order they were added.
    return picked < 0 ? "" : option.words[std::size_t(picked)];
  }
  case ValueKind::count:
    if (!option.words.empty())
      return text_of(static_cast<Fl_Input_Choice *>(widget)->value());
    // The spinner's double is cut to a whole number, so 3.0 shows as "3".
    return std::to_string(
        (long long)(static_cast<Fl_Spinner *>(widget)->value()));
  default:
    return text_of(static_cast<Fl_Input *>(widget)->value());
  }
}

void show_value(const OptionSpec &option, Fl_Widget *widget,
                const std::string &text) {
  // The reverse of widget_value: it puts an option's text into its widget.
  if (option.kind == ValueKind::none) {
    static_cast<Fl_Check_Button *>(widget)->value(!text.empty());
  } else if (option.kind == ValueKind::choice) {
    // Text that is not one of the words leaves the choice with nothing picked (-1), which
    // widget_value then reads back as empty.
    const auto at = std::find(option.words.begin(), option.words.end(), text);
    static_cast<Fl_Choice *>(widget)->value(
        at == option.words.end() ? -1 : int(at - option.words.begin()));
  } else if (option.kind == ValueKind::count && !option.words.empty()) {
    static_cast<Fl_Input_Choice *>(widget)->value(text.c_str());
  } else if (option.kind == ValueKind::count) {
    // atof gives 0 for text that holds no number, and for empty text too.
    static_cast<Fl_Spinner *>(widget)->value(std::atof(text.c_str()));
  } else {
    static_cast<Fl_Input *>(widget)->value(text.c_str());
  }
}

} // namespace

OptionsDialog::OptionsDialog()
    : Fl_Window(dialog_w, rows_height() + 150, "QUELDOR options") {
  begin();
  int y = first_row;
  for (const OptionSpec *option : dialog_options()) {
    add_row(*option, y);
    y += row_height;
  }
  // Sits beside the output-dir row. It relies on dialog_options() offering that option, because
  // widget_of returns null for any name the dialog does not offer.
  Button_Output_Folder =
      new Fl_Button(field_x + 235, widget_of("output-dir")->y(), 24, 24, "...");
  // After the loop, y is the bottom of the last row.
  Output_Command = new Fl_Multiline_Output(10, y + 20, dialog_w - 20, 64,
                                           "queldor-batch command:");
  Box_Problem = new Fl_Box(10, y + 88, dialog_w - 20, 20, nullptr);
  Button_Copy = new Fl_Button(10, y + 116, 80, 25, "Copy");
  Button_Defaults = new Fl_Button(100, y + 116, 80, 25, "Defaults");
  Button_Cancel = new Fl_Button(dialog_w - 180, y + 116, 80, 25, "Cancel");
  Button_OK = new Fl_Return_Button(dialog_w - 90, y + 116, 80, 25, "OK");
  // The chooser is made after end(), so it is a window of its own and not a child of the dialog.
  // The unique_ptr owns it.
  end();
  Chooser_Output = std::make_unique<Fl_File_Chooser>(
      nullptr, "*", Fl_File_Chooser::DIRECTORY, "Output folder");

  // Each static callback gets this dialog as its user data and casts it back.
  Button_Output_Folder->callback(cb_Button_Output_Folder, this);
  Chooser_Output->callback(cb_Chooser_Output, this);
  Button_Copy->callback(cb_Button_Copy, this);
  Button_Defaults->callback(cb_Button_Defaults, this);
  Button_Cancel->callback(cb_Button_Cancel, this);
  Button_OK->callback(cb_Button_OK, this);

  Output_Command->align(FL_ALIGN_TOP_LEFT);
  Output_Command->wrap(1);
  Output_Command->textsize(12);
  Box_Problem->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  Box_Problem->labelcolor(FL_RED);
  Box_Problem->labelsize(12);
  Button_Output_Folder->tooltip("Choose the output folder");
  // While the dialog is shown, the program's other windows get no events.
  set_modal();
}

void OptionsDialog::add_row(const OptionSpec &option, int y) {
  Fl_Widget *widget = widget_for(option, y);
  // Every option widget shares one callback, so any change reruns take_widgets.
  widget->callback(cb_Option, this);
  widget->copy_tooltip(option_help(option).c_str());
  // Value widgets show their label to the left of the field, while a check button keeps its label
  // beside the box.
  if (option.takes_value())
    widget->align(FL_ALIGN_LEFT);
  // The row keeps a pointer to the option, so the option must stay alive for as long as the dialog
  // does.
  rows_.push_back({&option, widget});
}

// A linear search by long name that returns the first row that matches.
Fl_Widget *OptionsDialog::widget_of(const std::string &name) const {
  for (const Row &row : rows_)
    if (row.option->name == name)
      return row.widget;
  return nullptr;
}

// The dialog works on its own copy. The caller's settings change only through accepted, when OK is
// pressed.
void OptionsDialog::open(const WindowSettings &settings,
                         const std::vector<std::string> &images) {
  settings_ = settings;
  images_ = images;
  show_settings();
  show();
}

// An option without a value shows "on" when its name is in settings_.on.
void OptionsDialog::show_settings() {
  for (const Row &row : rows_)
    show_value(*row.option, row.widget,
               row.option->takes_value()
                   ? value_of(settings_, *row.option)
                   : (settings_.on.count(row.option->name) ? "on" : ""));
  // Reading the widgets back stores in settings_ only what they can show, so text that is no
  // choice word becomes empty. It also refreshes the command line and which widgets are active.
  take_widgets();
}

void OptionsDialog::take_widgets() {
  for (const Row &row : rows_) {
    const std::string text = widget_value(*row.option, row.widget);
    if (!row.option->takes_value()) {
      if (text.empty())
        settings_.on.erase(row.option->name);
      else
        settings_.on.insert(row.option->name);
    } else {
      settings_.values[row.option->name] = text;
    }
  }
  // This runs only after every value has been read, because whether one option is taken is judged
  // on the settings as a whole.
  for (const Row &row : rows_)
    if (option_taken(settings_, *row.option))
      row.widget->activate();
    else
      row.widget->deactivate();
  // The command line is kept in command_ for Copy.
  command_ = batch_command_line(settings_, images_);
  Output_Command->value(command_.c_str());
  const CliParse parse = parse_settings(settings_);
  // copy_label is used because the error text belongs to parse, which ends with this method.
  Box_Problem->copy_label(parse.usage_error ? parse.usage_error->c_str() : "");
  // OK cannot be pressed while the settings have a usage error.
  if (parse.usage_error)
    Button_OK->deactivate();
  else
    Button_OK->activate();
  redraw();
}

void OptionsDialog::cb_Option(Fl_Widget *, void *v) {
  static_cast<OptionsDialog *>(v)->cb_Option_i();
}

void OptionsDialog::cb_Button_Output_Folder(Fl_Widget *, void *v) {
  static_cast<OptionsDialog *>(v)->cb_Button_Output_Folder_i();
}

void OptionsDialog::cb_Chooser_Output(Fl_File_Chooser *, void *v) {
  static_cast<OptionsDialog *>(v)->cb_Chooser_Output_i();
}

void OptionsDialog::cb_Button_Copy(Fl_Widget *, void *v) {
  static_cast<OptionsDialog *>(v)->cb_Button_Copy_i();
}

void OptionsDialog::cb_Button_Defaults(Fl_Widget *, void *v) {
  static_cast<OptionsDialog *>(v)->cb_Button_Defaults_i();
}

void OptionsDialog::cb_Button_Cancel(Fl_Widget *, void *v) {
  // Cancel only hides the dialog. The next open() replaces settings_, so what was changed here is
  // dropped.
  static_cast<OptionsDialog *>(v)->hide();
}

void OptionsDialog::cb_Button_OK(Fl_Widget *, void *v) {
  static_cast<OptionsDialog *>(v)->cb_Button_OK_i();
}

void OptionsDialog::cb_Option_i() { take_widgets(); }

void OptionsDialog::cb_Button_Output_Folder_i() {
  const std::string folder =
      value_of(settings_, *cli_option_named("output-dir"));
  if (!folder.empty())
    Chooser_Output->directory(folder.c_str());
  Chooser_Output->show();
}

void OptionsDialog::cb_Chooser_Output_i() {
  // Called for every entry clicked too; the folder is taken once the
  // chooser is closed with one chosen.
  if (Chooser_Output->shown() || !Chooser_Output->value())
    return;
  static_cast<Fl_Input *>(widget_of("output-dir"))
      ->value(Chooser_Output->value());
  take_widgets();
}

void OptionsDialog::cb_Button_Copy_i() {
  // Both the selection a middle click pastes and the clipboard.
  Fl::copy(command_.c_str(), int(command_.size()), 0);
  Fl::copy(command_.c_str(), int(command_.size()), 1);
}

void OptionsDialog::cb_Button_Defaults_i() {
  // The prefix is the main window's alone, and stays.
  const auto prefix = settings_.values.find("prefix");
  // The prefix entry was found before settings_ is replaced, so it is copied into the start
  // settings with insert.
  WindowSettings start = window_start_settings();
  if (prefix != settings_.values.end())
    start.values.insert(*prefix);
  settings_ = start;
  show_settings();
}

void OptionsDialog::cb_Button_OK_i() {
  // The dialog is hidden first, and then the chosen settings are handed on. When accepted is
  // empty, OK only hides the dialog.
  hide();
  if (accepted)
    accepted(settings_);
}
