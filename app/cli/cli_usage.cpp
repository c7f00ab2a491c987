// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

// queldor-batch --help, made from the table of options: the usage lines
// and one entry an option, between the prose that is the program's own.

#include "app/cli/cli_options.h"

#include <sstream>

namespace {

// The text's lines are at most this wide, and an option's help starts in
// this column.
constexpr std::size_t line_width = 78;
constexpr std::size_t help_column = 23;

std::vector<std::string> words_of(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The words in lines, the first line begun with `lead`, the others with
// `indent` spaces; a line grows past the width only for a word longer
// than a line.
std::string laid_out(const std::vector<std::string> &words, std::string lead,
                     std::size_t indent) {
  std::string text, line = std::move(lead);
  bool has_word = false;
  for (const std::string &word : words) {
    if (has_word && line.size() + 1 + word.size() > line_width) {
      text += line + "\n";
      line = std::string(indent, ' ');
      has_word = false;
    }
    line += (has_word ? " " : "") + word;
    has_word = true;
  }
  return text + line + "\n";
}

// "[--levels N|auto]" for each option of that use.
std::vector<std::string> in_brackets(OptionUse use, const char *but = "") {
  std::vector<std::string> items;
  for (const OptionSpec &option : cli_option_table())
    if (option.use == use && option.name != but)
      items.push_back("[--" + option.name +
                      (option.takes_value() ? " " + value_shape(option) : "") +
                      "]");
  return items;
}

std::string usage_lines() {
  const std::string program = "queldor-batch ";
  const std::size_t indent = std::string("usage: ").size() + program.size();
  std::vector<std::string> making = in_brackets(OptionUse::making);
  for (const std::string &item : in_brackets(OptionUse::listing))
    making.push_back(item);
  making.insert(making.end(), {"[--]", "FILE|FOLDER..."});
  std::vector<std::string> slurm = in_brackets(OptionUse::slurm, "slurm");
  slurm.insert(slurm.begin(), "--slurm");
  slurm.insert(slurm.end(), {"[OPTIONS]", "FILE|FOLDER..."});
  const std::string more(indent - program.size(), ' ');
  return laid_out(making, "usage: " + program, indent) +
         laid_out(slurm, more + program, indent) + more + program +
         "--report " + value_shape(*cli_option_named("report")) + "\n" +
         more + program + "--help | --version\n";
}

std::string option_entry(const OptionSpec &option) {
  std::string lead = (option.letter ? "  " : "      ") + option_heading(option);
  const std::vector<std::string> words = words_of(option_help(option));
  if (lead.size() >= help_column)
    return lead + "\n" +
           laid_out(words, std::string(help_column, ' '), help_column);
  lead.resize(help_column, ' ');
  return laid_out(words, lead, help_column);
}

std::string option_entries() {
  std::string text;
  for (const OptionSpec &option : cli_option_table())
    text += option_entry(option);
  return text + laid_out({"end of options: what follows are files"},
                         "  --" + std::string(help_column - 4, ' '),
                         help_column);
}

const char *const about_the_run =
    "Makes one tiled pyramid TIFF of each FILE, in the FILE's own folder (or\n"
    "DIR), named TEXT followed by the FILE's name. A FOLDER stands for its\n"
    "*.tif and *.tiff files, in any case, sorted. A listed image that is an\n"
    "earlier pyramid of another (conv_a.tif of a.tif, beside it or in DIR) is\n"
    "left out, and one line says how many were.\n"
    "\n";

const char *const how_it_ends =
    "\n"
    "SIGINT, SIGTERM, SIGHUP or SIGPIPE (a reader of the output that went\n"
    "away) stops the run: a running tool gets the signal, the unfinished\n"
    "images' files are removed, pyramids made stay. A signal ignored on\n"
    "entry (nohup) stays ignored.\n"
    "\n"
    "Exit status: 0 when every pyramid was made (or, with --update, was up\n"
    "to date), 1 when any was not, or the arguments named no image at all,\n"
    "or standard output could not be written (or sbatch refused the job), 2\n"
    "for unusable arguments (and images that would make one pyramid file,\n"
    "--slurm without sbatch on PATH, and a run folder that cannot be used),\n"
    "128 + the signal's number (130, 143, 129, 141) when the run was\n"
    "stopped. A run of --slurm or --report ends as a run here would.\n"
    "\n"
    "Examples:\n"
    "  queldor-batch scans\n"
    "      a pyramid of each TIFF in the folder scans, beside it, as\n"
    "      scans/conv_NAME.tif, each path printed when it is made\n"
    "  queldor-batch -r -o pyramids --update scans\n"
    "      every TIFF under scans into the same place under pyramids; run\n"
    "      again, it makes only what is missing or older than its image\n"
    "  queldor-batch --compression jpeg --layout subifd slide.tif\n"
    "      a JPEG-compressed pyramidal OME-TIFF, for QuPath or Bio-Formats\n";

} // namespace

const std::string cli_usage =
    usage_lines() + about_the_run + option_entries() + how_it_ends;
