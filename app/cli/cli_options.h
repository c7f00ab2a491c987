// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#pragma once

// The options of queldor-batch, each declared once, in one table: its
// names, the value it takes (kind, words, range), its default, its label
// and help text, which engines take it and whether each task of a Slurm run
// is given it. The parser, --help, the check of the man page, the settings
// a task reads back and an options dialog all read it, so none can drift
// from the others. Free of FLTK and argv, for every front end.

#include "pyramid/engine.h"
#include "pyramid/driver/task_share.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The direct engine's form unless the options say otherwise: the levels
// keep the source's samples.
inline PyramidForm batch_form() {
  PyramidForm form;
  form.samples = LevelSamples::keep;
  return form;
}

struct CliOptions {
  // No value (the default, auto): as many levels as it takes for the
  // smallest to fit one tile.
  std::optional<int> levels;
  std::string prefix = "conv_";
  // The direct engine unless the tools are asked for.
  bool tools = false;
  // Images made at once; none: as many as the machine has cores.
  std::optional<int> jobs;
  // Whether the direct engine flushes each pyramid to disk (--no-sync).
  bool sync = true;
  // The direct engine's memory bound (--memory); none: what is available.
  std::optional<std::uint64_t> memory;
  // Where every pyramid goes (--output-dir); none: beside its image.
  std::optional<std::string> output_folder;
  // Folders given stand for the images of their sub-folders too.
  bool recursive = false;
  // What the direct engine makes (--compression, --quality, --lossless,
  // --tile-size, --samples, --rounding, --reduce, --layout, --planes).
  PyramidForm form = batch_form();
  // Threads that decode and encode; none: as many as the machine has cores.
  std::optional<int> threads;
  // Files and folders, as given.
  std::vector<std::string> files;
  bool help = false;
  bool version = false;

  // What goes past one run of one process (see app/slurm/slurm_batch.h).
  // A pyramid already as this run would make it is left (--update).
  bool update = false;
  // Each earlier pyramid left out is named, not only counted (--verbose).
  bool verbose = false;
  // A file listing more files and folders, one a line, "-" for standard
  // input (--files-from); NUL-separated with --null.
  std::optional<std::string> files_from;
  bool null_separated = false;
  // Only this task's share of the images (--task K/N).
  std::optional<TaskShare> task;
  // Submit the run to Slurm as an array job (--slurm, --tasks,
  // --sbatch-option, --run-dir, --no-wait).
  bool slurm = false;
  std::optional<int> slurm_tasks;
  std::vector<std::string> sbatch_options;
  // With --slurm, the run folder to make; with --task, the run folder
  // whose images and settings this task makes.
  std::optional<std::string> run_folder;
  bool wait = true;
  // The run folder whose tasks' reports are combined (--report).
  std::optional<std::string> report;
  // Every option given that says how pyramids are made, as --name=VALUE or
  // --name, in order: what each task of a scheduled run is given.
  std::vector<std::string> settings;
};

// What an option's value is.
enum class ValueKind {
  none,   // a switch, given or not: --update
  count,  // a whole number in the option's range, or one of its words
  choice, // one of the option's words, in any case
  size,   // a number of bytes, or of K, M, G or T (powers of 1024)
  text,   // any text
  folder, // a folder's path, not empty
  task,   // K/N: task K of N, counted from 0
};

// What an option is for, which says where --help shows it and whether
// each task of a Slurm run is given it.
enum class OptionUse {
  making,    // how and where the pyramids are made: every task is given it
  listing,   // which images this process makes
  slurm,     // how a run is handed to Slurm
  reporting, // the report of a run's tasks
  about,     // the program itself
};

// Which engines take an option.
enum class Engines { both, direct };

// The largest count an option takes: nine digits.
constexpr std::uint64_t most_count = 999999999;

// A value the parser has checked against its option's declaration.
struct OptionValue {
  // As given; a word in the table's own (lower) case.
  std::string text;
  // A count's or a size's; none for a word (auto).
  std::optional<std::uint64_t> number;
  TaskShare task;
};

struct OptionSpec {
  std::string name;  // the long name, without its dashes
  char letter = 0;   // the short name; 0 for none
  ValueKind kind = ValueKind::none;
  // What --help names the value by (N, TEXT, DIR); a choice is shown by
  // its words.
  std::string value_name;
  // A choice's words; or the words a count takes in place of a number
  // (auto).
  std::vector<std::string> words;
  // A count's range: from `least` to `most`, a multiple of `step`.
  std::uint64_t least = 0, most = 0, step = 1;
  // What the messages call the value: "the level count must be ...".
  std::string noun;
  // The default as --help shows it: a value of the option ("auto",
  // "conv_") or what happens without it ("one per core"); empty when the
  // option is off unless given.
  std::string fallback;
  // A dialog's name for it, and --help's text (said before the default).
  std::string label, help;
  // Said after the default: more than a dialog needs.
  std::string more;
  OptionUse use = OptionUse::making;
  Engines engines = Engines::both;
  // For an option of the direct engine's form, which the tools engine's
  // file is checked against: what the tools make instead, for the message
  // that refuses it with them. Empty: the tools pass it over.
  std::string with_tools;
  // Why the value is refused although of its kind; none when it is not.
  std::optional<std::string> (*check)(const std::string &value) = nullptr;
  // Puts the checked value into the options.
  void (*take)(CliOptions &options, const OptionValue &value) = nullptr;

  bool takes_value() const { return kind != ValueKind::none; }
  // Whether each task of a Slurm run is given it (CliOptions::settings).
  bool given_to_tasks() const { return use == OptionUse::making; }
};

// Every option, in the order --help lists them.
const std::vector<OptionSpec> &cli_option_table();
// The option of that long name; null for none.
const OptionSpec *cli_option_named(const std::string &name);

// The value as --help shows it: "N|auto", "direct|tools", "DIR"; empty for
// a switch.
std::string value_shape(const OptionSpec &option);
// The names and value, as --help and the man page head the option's entry:
// "-l, --levels N|auto", "--update".
std::string option_heading(const OptionSpec &option);
// The option as one argument, as a task is given it: "--levels=2",
// "--update".
std::string as_argument(const OptionSpec &option, const std::string &value);
// What --help says of the option: its help text, its range, its default
// and the rest.
std::string option_help(const OptionSpec &option);

struct CliParse {
  CliOptions options;
  // When set, the arguments are not usable, and this says why in one line.
  std::optional<std::string> usage_error;
};

CliParse parse_cli(const std::vector<std::string> &arguments);

// Why settings read back from a run folder are not what a task of the run
// is given (an option of another use, a file); none when they are.
std::optional<std::string>
task_settings_problem(const std::vector<std::string> &settings);

// The whole of --help, made from the table.
extern const std::string cli_usage;
