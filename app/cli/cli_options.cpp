// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#include "app/cli/cli_options.h"

#include "pyramid/driver/batch.h"
#include "pyramid/tiff/tiff_format.h"

namespace {

// One option's declaration, field by field, as the table below reads.
class Declare {
public:
  // With nothing else declared, an option is a switch: its kind stays ValueKind::none, its use is
  // making and both engines take it. A letter of 0 leaves it with only its long name.
  explicit Declare(const char *name, char letter = 0) {
    spec_.name = name;
    spec_.letter = letter;
  }
  // Sets the kind together with the value name and the noun, so that a read_value message such as
  // "the level count must be ..." always has its noun. count and choice both go through here.
  Declare &value(ValueKind kind, const char *value_name, const char *noun) {
    spec_.kind = kind;
    spec_.value_name = value_name;
    spec_.noun = noun;
    return *this;
  }
  // A most left at most_count tells option_help to leave the range out of --help. For example,
  // --tile-size is declared with 16, 4096 and 16, and --help then shows "a multiple of 16 from 16
  // to 4096".
  Declare &count(const char *value_name, const char *noun,
                 std::uint64_t least, std::uint64_t most = most_count,
                 std::uint64_t step = 1) {
    value(ValueKind::count, value_name, noun);
    spec_.least = least;
    spec_.most = most;
    spec_.step = step;
    return *this;
  }
  // The value name is empty because value_shape shows a choice by its words alone, such as
  // "direct|tools".
  Declare &choice(const char *noun, std::vector<std::string> words) {
    value(ValueKind::choice, "", noun);
    return this->words(std::move(words));
  }
  // On a count, these are words accepted in place of a number. counted_or_chosen returns them
  // lower-cased with no number, which is how --levels auto differs from --levels 0.
  Declare &words(std::vector<std::string> words) {
    spec_.words = std::move(words);
    return *this;
  }
  // This is only text for --help. Nothing here puts it into CliOptions, whose own initialisers
  // hold the real defaults. A fallback that describes behaviour, such as "one per core", is never
  // parsed.
  Declare &fallback(const char *fallback) {
    spec_.fallback = fallback;
    return *this;
  }
  // more defaults to empty, and then option_help adds no "; ..." part.
  Declare &text(const char *label, const char *help, const char *more = "") {
    spec_.label = label;
    spec_.help = help;
    spec_.more = more;
    return *this;
  }
  // Options that never call this keep OptionUse::making, so given_to_tasks is true and the parser
  // copies them into CliOptions::settings.
  Declare &use(OptionUse use) {
    spec_.use = use;
    return *this;
  }
  // If with_tools is left empty (as for --jobs, --memory, --threads and --no-sync), form_problem
  // lets the tools engine pass the option over. If it is set, giving the option together with
  // --engine tools is refused with a message that says what the tools make instead.
  Declare &direct(std::string with_tools = "") {
    spec_.engines = Engines::direct;
    spec_.with_tools = std::move(with_tools);
    return *this;
  }
  // read_value calls this on the raw text before the value is parsed by its kind. Returning a
  // message refuses the value.
  Declare &check(std::optional<std::string> (*check)(const std::string &)) {
    spec_.check = check;
    return *this;
  }
  // Each entry in the table below sets one of these, so take_option can call it without a null
  // test. Only lambdas without captures convert to this function pointer.
  Declare &take(void (*take)(CliOptions &, const OptionValue &)) {
    spec_.take = take;
    return *this;
  }
  // The conversion copies the finished spec, so a chain of calls can go straight into push_back.
  operator OptionSpec() const { return spec_; }

private:
  OptionSpec spec_;
};

// This must only be used when a number is present: a count given as a number, or a size. --levels
// checks first, because its word "auto" leaves the number empty. The largest count, nine digits,
// fits in an int.
int as_int(const OptionValue &value) { return int(*value.number); }

// What the tools engine makes, for the options of the direct engine's form
// that its file could not have.
std::string tools_tiles() {
  // This is a function rather than a constant like the two below, because it builds its text from
  // tile_side.
  return "uncompressed " + std::to_string(tile_side) + " x " +
         std::to_string(tile_side) + " tiles only";
}
const char *const tools_levels = "8-bit RGB levels, rounded down, as pages only";
const char *const tools_planes = "the first page's pyramid only";

// What is made of each image, and where.
void add_run_options(std::vector<OptionSpec> &table) {
  // The least value is 0 and most stays most_count, so --help shows no range here. "auto" (in any
  // case) sets levels to none, while "0" sets it to 0.
  table.push_back(
      Declare("levels", 'l')
          .count("N", "level count", 0)
          .words({"auto"})
          .fallback("auto")
          .text("Levels", "reduced levels to build",
                "auto builds them until the smallest fits one tile (256 x "
                "256, or of --tile-size); 0 gives the full-size image alone")
          .take([](CliOptions &o, const OptionValue &v) {
            // The number is empty only for the word auto.
            o.levels = v.number ? std::optional<int>(as_int(v)) : std::nullopt;
          }));
  // prefix_problem runs before the value is taken. Declaring the prefix does not refuse an empty
  // one; whole_problem does that later, when --output-dir is missing.
  table.push_back(
      Declare("prefix", 'p')
          .value(ValueKind::text, "TEXT", "prefix")
          .fallback("conv_")
          .text("Prefix", "prefix of the pyramid files' names",
                "may be empty only with --output-dir")
          .check(prefix_problem)
          .take([](CliOptions &o, const OptionValue &v) { o.prefix = v.text; }));
  // As a folder kind, an empty value is refused by read_value with "the output folder is empty".
  table.push_back(
      Declare("output-dir", 'o')
          .value(ValueKind::folder, "DIR", "output folder")
          .fallback("beside each image")
          .text("Output folder", "the folder every pyramid goes into",
                "made when missing, and removed again if nothing is made in it")
          .take([](CliOptions &o, const OptionValue &v) {
            o.output_folder = v.text;
          }));
  table.push_back(
      Declare("recursive", 'r')
          .text("Sub-folders too",
                "a FOLDER stands for the images of its sub-folders too",
                "with -o, each pyramid goes into the same place under DIR")
          .take([](CliOptions &o, const OptionValue &) { o.recursive = true; }));
}

// Which engine makes them, and how much of the machine it takes.
void add_engine_options(std::vector<OptionSpec> &table) {
  // Choice words are matched lower-cased, so "Tools" is accepted. v.text then holds the table's
  // own "tools", which is why a plain comparison is enough.
  table.push_back(
      Declare("engine", 'e')
          .choice("engine", {"direct", "tools"})
          .fallback("direct")
          .text("Engine", "what makes the pyramids",
                "direct makes each pyramid in one pass and prints its path; "
                "tools runs libtiff's tools and prints every command they run")
          .take([](CliOptions &o, const OptionValue &v) {
            o.tools = v.text == "tools";
          }));
  // The least value is 1, so 0 jobs is refused. direct() is called with no text, so --engine tools
  // ignores this option rather than refusing it.
  table.push_back(
      Declare("jobs", 'j')
          .count("N", "job count", 1)
          .fallback("one per core")
          .text("Images at once", "images made at once by the direct engine")
          .direct()
          .take([](CliOptions &o, const OptionValue &v) { o.jobs = as_int(v); }));
  // A size value always carries a number, because value_of_kind refuses text that size_in_bytes
  // cannot read.
  table.push_back(
      Declare("memory")
          .value(ValueKind::size, "SIZE", "memory")
          .fallback("the memory available")
          .text("Memory",
                "the most memory the direct engine's images made at once take "
                "together, in bytes or with K, M, G or T",
                "an image that needs more is not made")
          .direct()
          .take([](CliOptions &o, const OptionValue &v) {
            o.memory = *v.number;
          }));
}

// How the direct engine stores its tiles.
void add_tile_options(std::vector<OptionSpec> &table) {
  // The parser passes only one of these words, lower-cased, so the dereference below relies on
  // compression_named knowing each of them.
  table.push_back(
      Declare("compression")
          .choice("compression", {"none", "lzw", "deflate", "zstd", "jpeg", "webp"})
          .fallback("none")
          .text("Compression", "how the direct engine stores its tiles",
                "lzw, deflate and zstd keep every sample, jpeg and webp lose a "
                "little (jpeg takes 8-bit grey or RGB, webp 8-bit RGB or RGBA; "
                "another image gets --fallback-compression)")
          .direct(tools_tiles())
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.compression = *compression_named(v.text);
          }));
  // form_problem refuses this option, when it is given, unless --compression is jpeg or webp. The
  // default applies without the option being given.
  table.push_back(
      Declare("fallback-compression")
          .choice("fallback compression", {"none", "lzw", "deflate", "zstd"})
          .fallback("deflate")
          .text("Fallback compression",
                "with jpeg or webp, how an image the codec cannot hold (RGBA "
                "for jpeg, grey for webp, 16-bit, float, palette, CMYK, "
                "separate planes) is stored instead, keeping every sample, "
                "with a note",
                "none: such an image is not made")
          .direct(tools_tiles())
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.fallback = *compression_named(v.text);
          }));
  // The most here is 100, below most_count, so --help shows "jpeg and webp quality, 1 to 100
  // (default 85)". form_problem refuses it with a lossless compression.
  table.push_back(
      Declare("quality")
          .count("Q", "quality", 1, 100)
          .fallback("85")
          .text("Quality", "jpeg and webp quality")
          .direct(tools_tiles())
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.quality = as_int(v);
          }));
  // form_problem refuses this switch unless --compression is webp.
  table.push_back(
      Declare("lossless")
          .text("Lossless", "webp that keeps every sample")
          .direct(tools_tiles())
          .take([](CliOptions &o, const OptionValue &) {
            o.form.lossless = true;
          }));
  // The step of 16 refuses 200 (since 200 % 16 is 8) and accepts 208. The number is at most 4096,
  // so the cast below to uint32_t cannot lose anything.
  table.push_back(
      Declare("tile-size")
          .count("N", "tile size", 16, 4096, 16)
          .fallback("256")
          .text("Tile size", "the side of the direct engine's square tiles")
          .direct(tools_tiles())
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.tile_side = std::uint32_t(*v.number);
          }));
}

// The samples of the direct engine's levels, and where they stand.
void add_level_options(std::vector<OptionSpec> &table) {
  // batch_form starts the form at keep. With --engine tools, finish replaces the whole form with
  // PyramidForm(), so these choices do not outlive the parse.
  table.push_back(
      Declare("samples")
          .choice("samples", {"keep", "rgb8"})
          .fallback("keep")
          .text("Samples", "the levels' samples",
                "keep gives every level the full-size image's samples (depth, "
                "channels, alpha, floating point); rgb8 gives 8-bit RGB "
                "levels, as the tools engine")
          .direct(tools_levels)
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.samples = *samples_named(v.text);
          }));
  table.push_back(
      Declare("rounding")
          .choice("rounding", {"floor", "nearest"})
          .fallback("floor")
          .text("Rounding", "how four integer samples become one",
                "floor adds their quarters rounded down (255 becomes 252); "
                "nearest rounds the mean (255 stays 255)")
          .direct(tools_levels)
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.rounding = *rounding_named(v.text);
          }));
  // Every word here maps through reduce_named, in the same way as the choices above.
  table.push_back(
      Declare("reduce")
          .choice("reduction",
                  {"mean", "nearest", "mode", "min", "max", "median"})
          .fallback("mean")
          .text("Reduce", "how each 2 x 2 block becomes one level pixel",
                "mean averages each sample (by --rounding); the others take "
                "a value the block holds, so no level holds one directory 0 "
                "lacks (labels): nearest the upper-left pixel, mode the most "
                "frequent pixel (ties to the upper left), min, max and "
                "median (the lower middle) each sample's; with them a "
                "palette image keeps its palette and 1-bit samples stay "
                "1-bit")
          .direct(tools_levels)
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.reduce = *reduce_named(v.text);
          }));
  // form_problem reads has_subifds() on the layout chosen here, for --planes all.
  table.push_back(
      Declare("layout")
          .choice("layout", {"pages", "subifd", "both"})
          .fallback("pages")
          .text("Layout", "where the levels are",
                "pages after the full-size image; subifd as its SubIFDs, with "
                "OME-XML (pyramidal OME-TIFF); both, for every reader, the "
                "tiles stored once")
          .direct(tools_levels)
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.layout = *layout_named(v.text);
          }));
  // all is refused by form_problem unless --layout gives SubIFDs (subifd or both).
  table.push_back(
      Declare("planes")
          .choice("planes", {"first", "all"})
          .fallback("first")
          .text("Planes", "which pages or OME planes of an image get a pyramid",
                "first makes the first page's alone; all makes every page's "
                "(channels, z-sections, time points), in the source's order, "
                "each a top-level directory with its levels as SubIFDs and "
                "OME-XML describing them (needs --layout subifd or both)")
          .direct(tools_planes)
          .take([](CliOptions &o, const OptionValue &v) {
            o.form.planes = *planes_named(v.text);
          }));
}

// How the direct engine works, and what is made again.
void add_work_options(std::vector<OptionSpec> &table) {
  // There is no range in --help, for the same reason as --jobs. direct() is empty, so the tools
  // engine passes it over.
  table.push_back(
      Declare("threads")
          .count("N", "thread count", 1)
          .fallback("one per core")
          .text("Threads",
                "threads that decode the source and encode compressed tiles, "
                "shared by the images of --jobs",
                "the file is the same whatever N is")
          .direct()
          .take([](CliOptions &o, const OptionValue &v) {
            o.threads = as_int(v);
          }));
  table.push_back(
      Declare("no-sync")
          .text("No flush to disk",
                "the direct engine does not flush each pyramid to disk before "
                "it takes its name",
                "faster, but unsafe on power loss (the name may then hold a "
                "file cut short, or none)")
          .direct()
          .take([](CliOptions &o, const OptionValue &) { o.sync = false; }));
  // This has no direct(), so both engines take it. Its use is making, so each Slurm task is given
  // it as "--update".
  table.push_back(
      Declare("update")
          .text("Only what is missing or stale",
                "leave each pyramid that is there, newer than its image and of "
                "the form this run would make (read from the file); make the "
                "others")
          .take([](CliOptions &o, const OptionValue &) { o.update = true; }));
  // This is also of use making, so it reaches every task's settings.
  table.push_back(
      Declare("verbose", 'v')
          .text("Name each left out",
                "name each earlier pyramid left out (a listed pyramid of "
                "another listed image, such as a glob over a folder gives "
                "after a run), not only how many")
          .take([](CliOptions &o, const OptionValue &) { o.verbose = true; }));
}

// Which images this process makes.
void add_listing_options(std::vector<OptionSpec> &table) {
  // The listing use keeps this option out of CliOptions::settings, and task_settings_problem
  // refuses it if it is read back from a run folder.
  table.push_back(
      Declare("files-from")
          .value(ValueKind::text, "LIST", "list")
          .text("List of files",
                "more FILEs and FOLDERs, one a line (- for standard input)")
          .use(OptionUse::listing)
          .take([](CliOptions &o, const OptionValue &v) {
            o.files_from = v.text;
          }));
  // run_problem refuses --null without --files-from.
  table.push_back(
      Declare("null")
          .text("Paths ended by NUL",
                "each path of --files-from is ended by a NUL byte, as find "
                "-print0 writes them")
          .use(OptionUse::listing)
          .take([](CliOptions &o, const OptionValue &) {
            o.null_separated = true;
          }));
  // task_share accepts K/N only with N at least 1 and K below N, so "4/4" is refused.
  table.push_back(
      Declare("task")
          .value(ValueKind::task, "K/N", "task")
          .text("Task", "make only task K's share of N (0 to N-1)",
                "each image dealt by its path alone, the same on any machine "
                "whatever happens to the files; with --run-dir, as the run "
                "folder dealt them")
          .use(OptionUse::listing)
          .take([](CliOptions &o, const OptionValue &v) { o.task = v.task; }));
}

// A run handed to Slurm.
void add_slurm_options(std::vector<OptionSpec> &table) {
  table.push_back(
      Declare("slurm")
          .text("Submit to Slurm",
                "submit the run as one Slurm array job of --tasks tasks, each "
                "running this program with --task, the images dealt to them "
                "by size once, in the run folder; wait for it (Ctrl-C cancels "
                "it) and print the report of every task",
                "the program and the images must be on a file system every "
                "node sees")
          .use(OptionUse::slurm)
          .take([](CliOptions &o, const OptionValue &) { o.slurm = true; }));
  // run_problem refuses this option without --slurm.
  table.push_back(
      Declare("tasks")
          .count("N", "task count", 1)
          .fallback("one per 4 images, at most 64; no more than the images")
          .text("Tasks", "the tasks of the array job")
          .use(OptionUse::slurm)
          .take([](CliOptions &o, const OptionValue &v) {
            o.slurm_tasks = as_int(v);
          }));
  // Unlike the other takes, this one appends, so each repetition adds one more sbatch option.
  table.push_back(
      Declare("sbatch-option")
          .value(ValueKind::text, "OPT", "sbatch option")
          .text("sbatch option",
                "handed to sbatch as it stands, e.g. "
                "--sbatch-option=--partition=short",
                "repeat it for more")
          .use(OptionUse::slurm)
          .take([](CliOptions &o, const OptionValue &v) {
            o.sbatch_options.push_back(v.text);
          }));
  // Without --slurm, this option is accepted only together with --task.
  table.push_back(
      Declare("run-dir")
          .value(ValueKind::folder, "DIR", "run folder")
          .fallback("a new folder under .queldor-runs/")
          .text("Run folder",
                "the new folder that holds the run's list, settings and the "
                "tasks' reports",
                "the user's own, that no one else may write, made private "
                "(0700)")
          .use(OptionUse::slurm)
          .take([](CliOptions &o, const OptionValue &v) {
            o.run_folder = v.text;
          }));
  // take sets wait to false, and run_problem refuses that without --slurm.
  table.push_back(
      Declare("no-wait")
          .text("Do not wait",
                "print the job id and the command that shows its report, and "
                "end")
          .use(OptionUse::slurm)
          .take([](CliOptions &o, const OptionValue &) { o.wait = false; }));
}

// The report of a run's tasks, and the program itself.
void add_about_options(std::vector<OptionSpec> &table) {
  // run_problem refuses --report together with --slurm, --task, --run-dir, files or --files-from.
  table.push_back(
      Declare("report")
          .value(ValueKind::folder, "DIR", "run folder")
          .text("Report of a run",
                "the combined report of a run's tasks so far, and which of "
                "them still run")
          .use(OptionUse::reporting)
          .take([](CliOptions &o, const OptionValue &v) { o.report = v.text; }));
  table.push_back(Declare("help", 'h')
                      .text("Help", "show this text")
                      .use(OptionUse::about)
                      .take([](CliOptions &o, const OptionValue &) {
                        o.help = true;
                      }));
  table.push_back(Declare("version")
                      .text("Version", "show the version")
                      .use(OptionUse::about)
                      .take([](CliOptions &o, const OptionValue &) {
                        o.version = true;
                      }));
}

} // namespace

// The table is built on the first call and never changes after that, so pointers into it stay
// valid for the whole run. The order of the add_ calls below is the order --help lists the options
// in. The parser's getopt codes are first_code plus an option's index, so adding or reordering
// entries changes those codes too.
const std::vector<OptionSpec> &cli_option_table() {
  static const std::vector<OptionSpec> table = [] {
    std::vector<OptionSpec> table;
    add_run_options(table);
    add_engine_options(table);
    add_tile_options(table);
    add_level_options(table);
    add_work_options(table);
    add_listing_options(table);
    add_slurm_options(table);
    add_about_options(table);
    return table;
  }();
  return table;
}

// This is a linear, exact, case-sensitive search, so a prefix such as "lev" finds nothing. An
// empty name also finds nothing, and null is returned.
const OptionSpec *cli_option_named(const std::string &name) {
  for (const OptionSpec &option : cli_option_table())
    if (option.name == name)
      return &option;
  return nullptr;
}

// A switch returns its empty value_name, and text or folder kinds return their value name, such as
// "DIR". For --levels, the count's name "N" is followed by its words, giving "N|auto". A choice
// starts empty, so --engine gives "direct|tools".
std::string value_shape(const OptionSpec &option) {
  if (option.kind != ValueKind::choice && option.kind != ValueKind::count)
    return option.value_name;
  std::string shape = option.kind == ValueKind::count ? option.value_name : "";
  for (const std::string &word : option.words)
    shape += (shape.empty() ? "" : "|") + word;
  return shape;
}

// For example, --levels gives "-l, --levels N|auto" and --update, which has no letter and no
// value, gives "--update".
std::string option_heading(const OptionSpec &option) {
  std::string heading;
  if (option.letter)
    heading = std::string("-") + option.letter + ", ";
  heading += "--" + option.name;
  if (option.takes_value())
    heading += " " + value_shape(option);
  return heading;
}

// A switch ignores the value, so --update yields "--update" whatever text is passed. --levels with
// "2" yields "--levels=2".
std::string as_argument(const OptionSpec &option, const std::string &value) {
  return "--" + option.name + (option.takes_value() ? "=" + value : "");
}

// --quality gives "jpeg and webp quality, 1 to 100 (default 85)". --levels leaves out its range,
// because most is most_count, and gives "reduced levels to build (default auto); auto builds ...".
std::string option_help(const OptionSpec &option) {
  std::string text = option.help;
  if (option.kind == ValueKind::count && option.most < most_count)
    text += ", " +
            (option.step > 1 ? "a multiple of " + std::to_string(option.step) +
                                   " from "
                             : std::string()) +
            std::to_string(option.least) + " to " + std::to_string(option.most);
  if (!option.fallback.empty())
    text += " (default " + option.fallback + ")";
  if (!option.more.empty())
    text += "; " + option.more;
  return text;
}
