// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

// queldor-batch's arguments read by the table of options: getopt_long finds
// the options, the table says what each one's value must be and where it
// goes, and the checks after the parse say which options do not go
// together.

#include "app/cli/cli_options.h"
#include "util/numtext.h"

#include <algorithm>
#include <cctype>
#include <getopt.h>

namespace {

std::string lower_case(std::string text) {
  for (char &c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The edits (a letter put in, taken out or changed) that turn a into b.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The word the user most likely meant by `written`: one it begins, or the
// nearest within a couple of typing slips; none when none is near.
std::optional<std::string> nearest(const std::vector<std::string> &known,
                                   const std::string &written) {
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (const std::string &word : known) {
    const std::size_t distance =
        written.size() >= 2 && word.rfind(written, 0) == 0
            ? 0
            : edit_distance(lower_case(written), word);
    if (distance < best_distance) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<std::string> long_names() {
  std::vector<std::string> names;
  for (const OptionSpec &option : cli_option_table())
    names.push_back(option.name);
  return names;
}

std::string unknown_option(const std::string &written) {
  std::string message = "unknown option '" + written + "'";
  const std::string name = written.substr(2, written.find('=') - 2);
  if (const auto meant = nearest(long_names(), name))
    message += "; did you mean '--" + *meant + "'?";
  return message;
}

// A whole number of up to nine digits, nothing else.
std::optional<std::uint64_t> whole_number(const std::string &text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

// "K/N": task K of N, from 0.
std::optional<TaskShare> task_share(const std::string &text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos)
    return std::nullopt;
  const auto task = whole_number(text.substr(0, slash));
  const auto tasks = whole_number(text.substr(slash + 1));
  if (!task || !tasks || *tasks < 1 || *task >= *tasks)
    return std::nullopt;
  return TaskShare{int(*task), int(*tasks)};
}

// "a, b or c".
std::string either(const std::vector<std::string> &words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return text;
}

// What the option's value must be, as the messages say it.
std::string wanted(const OptionSpec &option) {
  switch (option.kind) {
  case ValueKind::count:
    return (option.words.empty() ? "" : either(option.words) + " or ") +
           (option.step > 1 ? "a multiple of " + std::to_string(option.step)
                            : std::string("a whole number")) +
           " from " + std::to_string(option.least) + " to " +
           std::to_string(option.most);
  case ValueKind::choice:
    return either(option.words);
  case ValueKind::size:
    return "a size such as 512M or 8G";
  case ValueKind::task:
    return "K/N, task K of N counted from 0 (0/4 to 3/4)";
  default:
    return "";
  }
}

// The value of a count or a choice, when it is one; a word in the table's
// case.
std::optional<OptionValue> counted_or_chosen(const OptionSpec &option,
                                             const std::string &text) {
  OptionValue value;
  const std::string word = lower_case(text);
  if (std::find(option.words.begin(), option.words.end(), word) !=
      option.words.end()) {
    value.text = word;
    return value;
  }
  const auto number = whole_number(text);
  if (option.kind != ValueKind::count || !number || *number < option.least ||
      *number > option.most || *number % option.step != 0)
    return std::nullopt;
  value.text = text;
  value.number = number;
  return value;
}

// The value of a kind that can be wrong; none when it is.
std::optional<OptionValue> value_of_kind(const OptionSpec &option,
                                         const std::string &text) {
  OptionValue value;
  value.text = text;
  switch (option.kind) {
  case ValueKind::count:
  case ValueKind::choice:
    return counted_or_chosen(option, text);
  case ValueKind::size:
    if (!(value.number = size_in_bytes(text)))
      return std::nullopt;
    return value;
  case ValueKind::task:
    if (const auto share = task_share(text)) {
      value.task = *share;
      return value;
    }
    return std::nullopt;
  default:
    return value;
  }
}

// Reads the option's value into `value`; why it cannot, or none.
std::optional<std::string> read_value(const OptionSpec &option,
                                      const std::string &text,
                                      OptionValue &value) {
  if (option.kind == ValueKind::folder && text.empty())
    return "the " + option.noun + " is empty";
  if (option.check)
    if (auto problem = option.check(text))
      return problem;
  if (const auto read = value_of_kind(option, text)) {
    value = *read;
    return std::nullopt;
  }
  std::string message =
      "the " + option.noun + " must be " + wanted(option) + ", not '" + text + "'";
  if (const auto meant = nearest(option.words, lower_case(text)))
    message += "; did you mean '" + *meant + "'?";
  return message;
}

bool given(const std::vector<const OptionSpec *> &options, const char *name) {
  return std::any_of(options.begin(), options.end(),
                     [&](const OptionSpec *option) { return option->name == name; });
}

// Why the options of the direct engine's form do not go together; none
// when they do.
std::optional<std::string>
form_problem(const CliOptions &options,
             const std::vector<const OptionSpec *> &given_options) {
  if (options.tools)
    for (const OptionSpec *option : given_options)
      if (!option->with_tools.empty())
        return "--" + option->name +
               " is for the direct engine; the tools engine makes " +
               option->with_tools;
  const Compression compression = options.form.compression;
  for (const char *lossy_only : {"quality", "fallback-compression"})
    if (given(given_options, lossy_only) && compression != Compression::jpeg &&
        compression != Compression::webp)
      return "--" + std::string(lossy_only) +
             " needs --compression jpeg or webp";
  if (options.form.lossless && compression != Compression::webp)
    return std::string("--lossless needs --compression webp");
  if (options.form.planes == PlanePick::all && !options.form.has_subifds())
    return std::string("--planes all needs --layout subifd (or both): each "
                       "plane is a top-level directory with its levels as "
                       "its SubIFDs");
  return std::nullopt;
}

// Why the options of runs past one process do not go together; none when
// they do.
std::optional<std::string> run_problem(const CliOptions &options) {
  if (options.report &&
      (options.slurm || options.task || options.run_folder ||
       !options.files.empty() || options.files_from))
    return std::string("--report takes a run folder alone: it shows what the "
                       "run's tasks made");
  if (options.slurm && options.task)
    return std::string("--task is what --slurm gives each of its tasks; the "
                       "two do not go together");
  if (!options.slurm) {
    if (options.slurm_tasks)
      return std::string("--tasks needs --slurm");
    if (!options.sbatch_options.empty())
      return std::string("--sbatch-option needs --slurm");
    if (!options.wait)
      return std::string("--no-wait needs --slurm");
    if (options.run_folder && !options.task)
      return std::string("--run-dir needs --slurm, or --task for a task of "
                         "the run");
  }
  if (options.run_folder && options.task &&
      (!options.files.empty() || options.files_from))
    return std::string("a task of a run folder makes the run folder's "
                       "images; it takes no files");
  if (options.null_separated && !options.files_from)
    return std::string("--null needs --files-from");
  return std::nullopt;
}

// Why the options, each usable, are not usable together; none when they
// are.
std::optional<std::string> whole_problem(const CliOptions &options) {
  if (auto problem = run_problem(options))
    return problem;
  if (options.files.empty() && !options.files_from && !options.report &&
      !options.run_folder && !options.help && !options.version)
    return std::string("no files given");
  if (options.prefix.empty() && !options.output_folder)
    return std::string("the prefix is empty, so each pyramid would replace "
                       "its image; give a prefix, or --output-dir");
  if (std::find(options.files.begin(), options.files.end(), "") !=
      options.files.end())
    return std::string("a file name is empty");
  return std::nullopt;
}

// getopt_long's tables, made from the table of options: an option's code
// is its letter, or past 255 for one without.
struct GetoptTables {
  std::vector<option> long_options;
  std::string short_options;
};

constexpr int first_code = 256;

const GetoptTables &getopt_tables() {
  static const GetoptTables tables = [] {
    GetoptTables made;
    // '-' first: files come back in place, as option 1, so options may
    // stand anywhere among them and the files keep their order. ':' next: a
    // missing value comes back as ':' rather than a message of getopt's own.
    made.short_options = "-:";
    const std::vector<OptionSpec> &table = cli_option_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const OptionSpec &spec = table[i];
      const int code = spec.letter ? spec.letter : first_code + int(i);
      made.long_options.push_back(
          {spec.name.c_str(),
           spec.takes_value() ? required_argument : no_argument, nullptr, code});
      if (spec.letter)
        made.short_options += std::string(1, spec.letter) +
                              (spec.takes_value() ? ":" : "");
    }
    made.long_options.push_back({nullptr, 0, nullptr, 0});
    return made;
  }();
  return tables;
}

const OptionSpec *option_of_code(int code) {
  const std::vector<OptionSpec> &table = cli_option_table();
  if (code >= first_code && code < first_code + int(table.size()))
    return &table[std::size_t(code - first_code)];
  for (const OptionSpec &spec : table)
    if (spec.letter && spec.letter == code)
      return &spec;
  return nullptr;
}

// One parse of the arguments, option by option.
class CliParser {
public:
  explicit CliParser(const std::vector<std::string> &arguments)
      : strings_{"queldor-batch"} {
    // getopt_long wants writable C strings and a program name first; the
    // copies live as long as the parse.
    strings_.insert(strings_.end(), arguments.begin(), arguments.end());
    for (std::string &s : strings_)
      argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }

  CliParse parse() {
    // getopt keeps its place in globals: 0 starts GNU's afresh, so the
    // parse can be made again, and opterr 0 keeps it from writing to
    // standard error.
    optind = 0;
    opterr = 0;
    const int argc = int(strings_.size());
    for (;;) {
      // Each call reads on from where the last stopped, so the argument it
      // starts in is the one at optind (past the program name at first).
      const int at = std::max(optind, 1);
      const std::string element = at < argc ? argv_[std::size_t(at)] : "";
      const GetoptTables &tables = getopt_tables();
      const int code =
          getopt_long(argc, argv_.data(), tables.short_options.c_str(),
                      tables.long_options.data(), nullptr);
      if (code == -1)
        break;
      if ((result_.usage_error = take(code, element)))
        return result_;
    }
    // After "--" getopt stops; what is left are files.
    for (int i = optind; i < argc; ++i)
      result_.options.files.push_back(argv_[std::size_t(i)]);
    finish();
    return result_;
  }

private:
  // Takes what getopt found in `element`; why it cannot, or none.
  std::optional<std::string> take(int code, const std::string &element) {
    const bool is_long = element.size() > 2 && element.rfind("--", 0) == 0;
    if (auto slip = slip_in(code, element, is_long))
      return slip;
    if (code == 1) {
      result_.options.files.push_back(optarg);
      return std::nullopt;
    }
    // The option as it was written, for the messages: the whole argument
    // for a long one, the dash and letter for a short one.
    const std::string written =
        is_long ? element : std::string("-") + static_cast<char>(optopt);
    if (code == ':')
      return "option '" + written + "' needs a value";
    const OptionSpec *option = option_of_code(code);
    if (!option)
      return is_long ? unknown_option(written)
                     : "unknown option '" + written + "'";
    return take_option(*option, optarg ? optarg : "");
  }

  // getopt's own ways that are slips here; none when it is none.
  static std::optional<std::string>
  slip_in(int code, const std::string &element, bool is_long) {
    // getopt takes "--lev" for "--levels"; the options are only ever taken
    // by their whole names.
    if (is_long &&
        !cli_option_named(element.substr(2, element.find('=') - 2)))
      return unknown_option(element);
    // getopt reads "-levels" as "-l evels"; a long name after one dash is
    // a slip for two.
    if (code != 1 && !is_long && element.size() > 2 && element[0] == '-' &&
        cli_option_named(element.substr(1, element.find('=') - 1)))
      return "option '" + element + "' has one dash; did you mean '-" +
             element + "'?";
    return std::nullopt;
  }

  std::optional<std::string> take_option(const OptionSpec &option,
                                         const std::string &text) {
    OptionValue value;
    if (option.takes_value())
      if (auto problem = read_value(option, text, value))
        return problem;
    option.take(result_.options, value);
    given_.push_back(&option);
    // As given, so that it reads the same whatever it begins with.
    if (option.given_to_tasks())
      result_.options.settings.push_back(as_argument(option, text));
    return std::nullopt;
  }

  void finish() {
    CliOptions &options = result_.options;
    if ((result_.usage_error = form_problem(options, given_)))
      return;
    // The tools make 8-bit RGB levels in pages, and their result is
    // checked as such.
    if (options.tools)
      options.form = PyramidForm();
    result_.usage_error = whole_problem(options);
  }

  std::vector<std::string> strings_;
  std::vector<char *> argv_;
  CliParse result_;
  // The options given, in order.
  std::vector<const OptionSpec *> given_;
};

} // namespace

CliParse parse_cli(const std::vector<std::string> &arguments) {
  return CliParser(arguments).parse();
}

std::optional<std::string>
task_settings_problem(const std::vector<std::string> &settings) {
  for (const std::string &setting : settings) {
    const OptionSpec *option =
        setting.rfind("--", 0) == 0
            ? cli_option_named(setting.substr(2, setting.find('=') - 2))
            : nullptr;
    if (!option || !option->given_to_tasks())
      return "'" + setting + "' is not an option a task is given";
  }
  return std::nullopt;
}
