// The table of queldor-batch's options against what is made of it: --help,
// the man page, the parse and the settings of a task.

#include "app/cli/cli_options.h"
#include "pyramid/tiff/tiff_format.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using fixture::lines_of;

// The text with every run of white space made one space, and none at the
// ends: how a reader takes it, whatever the line breaks.
std::string folded(const std::string &text) {
  std::istringstream in(text);
  std::string word, result;
  while (in >> word)
    result += (result.empty() ? "" : " ") + word;
  return result;
}

struct Entry {
  std::string heading, body;
};

// --help's entries: a heading at the line's start (after two or six
// spaces), its text from column 23, on the same line or the next ones.
std::vector<Entry> help_entries(const std::string &help) {
  std::vector<Entry> entries;
  const std::size_t column = 23;
  for (const std::string &line : lines_of(help)) {
    const bool continues = line.size() > column &&
                           line.find_first_not_of(' ') == column;
    if (continues && !entries.empty()) {
      entries.back().body += " " + line.substr(column);
    } else if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0) {
      const bool same_line = line.size() > column && line[column - 1] == ' ';
      entries.push_back({folded(same_line ? line.substr(0, column) : line),
                         same_line ? line.substr(column) : ""});
    }
  }
  for (Entry &entry : entries)
    entry.body = folded(entry.body);
  return entries;
}

// The man page as groff renders it, in lines as long as its paragraphs,
// each tag of a list at one column and its text one further.
std::string rendered_man_page() {
  return fixture::output_of({"groff", "-man", "-Tascii", "-P-cbou",
                             "-rLL=5000n", "-rIN=1n",
                             SOURCE_DIR "/data/queldor-batch.1"})
      .out;
}

// The lines of a section of the rendered page, its heading left out.
std::vector<std::string> man_section(const std::string &page,
                                     const std::string &heading) {
  std::vector<std::string> lines;
  bool in_it = false;
  for (const std::string &line : lines_of(page)) {
    if (!line.empty() && line[0] != ' ')
      in_it = line == heading;
    else if (in_it)
      lines.push_back(line);
  }
  return lines;
}

std::vector<Entry> man_entries(const std::string &page) {
  std::vector<Entry> entries;
  for (const std::string &line : man_section(page, "OPTIONS")) {
    if (line.rfind(" -", 0) == 0)
      entries.push_back({folded(line), ""});
    else if (line.rfind("  ", 0) == 0 && !entries.empty())
      entries.back().body += " " + line;
  }
  for (Entry &entry : entries)
    entry.body = folded(entry.body);
  return entries;
}

std::vector<std::string> headings_of(const std::vector<Entry> &entries) {
  std::vector<std::string> headings;
  for (const Entry &entry : entries)
    headings.push_back(entry.heading);
  return headings;
}

// Whether the text says the default is `fallback`, in one of the ways the
// page says it.
bool names_default(const std::string &text, const std::string &fallback) {
  for (const std::string &said :
       {"default " + fallback, "default: " + fallback,
        "default is " + fallback, fallback + " (the default)"})
    if (text.find(said) != std::string::npos)
      return true;
  return false;
}

} // namespace

// The man page is written by hand: each of its options is the table's,
// in the table's order, with the value, the default and the range the
// table declares; --help is made from the table and shows the same.
TEST(OptionsTable, HelpTheManPageAndTheTableAgree) {
  const std::string help = fixture::run_queldor_batch({"--help"}).out;
  const std::string page = rendered_man_page();
  ASSERT_NE(page, "");
  const std::vector<Entry> in_help = help_entries(help);
  const std::vector<Entry> in_man = man_entries(page);
  std::vector<std::string> headings;
  for (const OptionSpec &option : cli_option_table())
    headings.push_back(option_heading(option));
  headings.push_back("--");
  EXPECT_EQ(headings_of(in_help), headings);
  EXPECT_EQ(headings_of(in_man), headings);
  ASSERT_EQ(in_help.size(), headings.size());
  ASSERT_EQ(in_man.size(), headings.size());
  std::string synopsis;
  for (const std::string &line : man_section(page, "SYNOPSIS"))
    synopsis += line + " ";
  const std::string usage = help.substr(0, help.find("\n\n"));
  for (std::size_t i = 0; i < cli_option_table().size(); ++i) {
    const OptionSpec &option = cli_option_table()[i];
    SCOPED_TRACE(option.name);
    EXPECT_EQ(in_help[i].body, folded(option_help(option)));
    EXPECT_NE(synopsis.find("--" + option.name), std::string::npos);
    EXPECT_NE(usage.find("--" + option.name), std::string::npos);
    const std::string &man = in_man[i].body;
    if (!option.fallback.empty()) {
      EXPECT_TRUE(names_default(man, option.fallback)) << man;
      EXPECT_TRUE(names_default(in_help[i].body, option.fallback));
    }
    if (option.kind == ValueKind::count && option.most < most_count) {
      EXPECT_NE(man.find(std::to_string(option.least) + " to " +
                         std::to_string(option.most)),
                std::string::npos)
          << man;
    }
  }
}

namespace {

// What the options say of the pyramids, in one line.
std::string form_of(const CliOptions &o) {
  std::ostringstream out;
  out << (o.levels ? std::to_string(*o.levels) : "auto") << ' ' << o.prefix
      << ' ' << o.tools << ' ' << compression_name(o.form.compression) << ' '
      << o.form.quality << ' ' << o.form.tile_side << ' '
      << samples_name(o.form.samples) << ' ' << rounding_name(o.form.rounding)
      << ' ' << reduce_name(o.form.reduce) << ' ' << layout_name(o.form.layout)
      << ' ' << planes_name(o.form.planes) << ' '
      << compression_name(o.form.fallback);
  return out.str();
}

// What an option needs beside it to be taken at all.
std::vector<std::string> beside(const OptionSpec &option) {
  if (option.name == "quality" || option.name == "fallback-compression")
    return {"--compression=jpeg"};
  if (option.name == "planes")
    return {"--layout=subifd"};
  return {};
}

// A value each option takes.
std::string value_for(const OptionSpec &option) {
  switch (option.kind) {
  case ValueKind::choice:
    return option.words.front();
  case ValueKind::count:
    return std::to_string(option.least);
  case ValueKind::size:
    return "1G";
  case ValueKind::task:
    return "0/2";
  default:
    return "x_";
  }
}

} // namespace

// Regression (the levels): 4 unless told otherwise stopped a 20000 x 20000
// image at 1250 x 1250, where libvips and GDAL go down to one tile.
TEST(OptionsTable, EveryDefaultDeclaredIsTheDefault) {
  EXPECT_EQ(form_of(parse_cli({"a.tif"}).options),
            "auto conv_ 0 none 85 256 keep floor mean pages first deflate");
  std::vector<std::string> values;
  for (const OptionSpec &option : cli_option_table()) {
    // A folder's default is a place, not a name.
    if (option.fallback.empty() || option.kind == ValueKind::folder)
      continue;
    std::vector<std::string> arguments = beside(option);
    arguments.push_back("a.tif");
    const std::string bare = form_of(parse_cli(arguments).options);
    arguments.push_back("--" + option.name + "=" + option.fallback);
    const CliParse parse = parse_cli(arguments);
    if (parse.usage_error)
      continue;
    values.push_back(option.name);
    EXPECT_EQ(form_of(parse.options), bare) << option.name;
  }
  // The others' defaults say what happens without them.
  EXPECT_EQ(values, (std::vector<std::string>{
                        "levels", "prefix", "engine", "compression",
                        "fallback-compression", "quality", "tile-size",
                        "samples", "rounding", "reduce", "layout",
                        "planes"}));
}

TEST(OptionsTable, EveryWordOfAChoiceIsTakenInAnyCase) {
  for (const OptionSpec &option : cli_option_table())
    for (const std::string &word : option.words)
      for (const std::string &written : {word, std::string(1, char(std::toupper(
                                                   word[0]))) + word.substr(1)}) {
        std::vector<std::string> arguments = beside(option);
        arguments.insert(arguments.end(),
                         {"--" + option.name + "=" + written, "a.tif"});
        const CliParse parse = parse_cli(arguments);
        EXPECT_FALSE(parse.usage_error)
            << written << ": " << parse.usage_error.value_or("");
      }
}

// Each option of the direct engine's form is refused with the tools, whose
// file is checked against their own form; the others are taken.
TEST(OptionsTable, TheToolsRefuseWhatTheirFileCannotHave) {
  for (const OptionSpec &option : cli_option_table()) {
    if (option.use != OptionUse::making)
      continue;
    SCOPED_TRACE(option.name);
    const CliParse parse = parse_cli(
        {"-e", "tools", as_argument(option, value_for(option)), "a.tif"});
    if (option.with_tools.empty()) {
      EXPECT_FALSE(parse.usage_error) << parse.usage_error.value_or("");
      continue;
    }
    EXPECT_EQ(option.engines, Engines::direct);
    EXPECT_EQ(parse.usage_error.value_or("(usable)"),
              "--" + option.name +
                  " is for the direct engine; the tools engine makes " +
                  option.with_tools);
  }
}

TEST(OptionsTable, ATaskTakesOnlyTheSettingsOfARun) {
  const struct {
    std::vector<std::string> settings;
    const char *problem; // nullptr: none
  } rows[] = {
      {{}, nullptr},
      {{"--levels=2", "--update", "--compression=lzw", "--prefix=--x"}, nullptr},
      {{"--levels=2", "--slurm"}, "'--slurm' is not an option a task is given"},
      {{"--task=0/2"}, "'--task=0/2' is not an option a task is given"},
      {{"--run-dir=elsewhere"},
       "'--run-dir=elsewhere' is not an option a task is given"},
      {{"a.tif"}, "'a.tif' is not an option a task is given"},
      {{"--levelz=2"}, "'--levelz=2' is not an option a task is given"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(task_settings_problem(row.settings).value_or("(none)"),
              row.problem ? row.problem : "(none)")
        << ::testing::PrintToString(row.settings);
}

// --help ends with three examples, each a command the parse takes.
TEST(OptionsTable, HelpEndsWithThreeExamplesThatParse) {
  const std::string help = cli_usage;
  const std::size_t at = help.rfind("\nExamples:\n");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> commands;
  for (const std::string &line : lines_of(help.substr(at + 11))) {
    if (line.rfind("  queldor-batch ", 0) == 0)
      commands.push_back(line);
    else
      EXPECT_EQ(line.rfind("      ", 0), 0u) << "not an example: " << line;
  }
  ASSERT_EQ(commands.size(), 3u);
  for (const std::string &command : commands) {
    std::istringstream words(command);
    std::vector<std::string> arguments;
    for (std::string word; words >> word;)
      arguments.push_back(word);
    arguments.erase(arguments.begin());
    EXPECT_EQ(parse_cli(arguments).usage_error.value_or("(usable)"),
              "(usable)")
        << command;
  }
}
