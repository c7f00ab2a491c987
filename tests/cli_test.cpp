/*
 * Checks queldor-batch's command line from two sides. Tables of argument lists go through
 * parse_cli and are checked row by row, with parse_row handling the rows that expect a usage
 * error. Whole runs of the built program go through fixture::run_queldor_batch or a shell in a
 * fresh TempDir, and their exit status, standard output, standard error and the files left behind
 * are compared with what each row expects. The pure helpers levels_to_fit_one_tile, closing_lines,
 * deal_by_size and deal_by_name are checked on their own numbers. Each test writes its images with
 * grey before running, so every run starts from files the test made.
 */
#include "app/cli/batch_cli.h"
#include "pyramid/runner.h"
#include "pyramid/driver/task_share.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Parses a table row's arguments. A row that expects a usage error is
// checked against it, and the others must parse; true when the row goes on
// to check the options.
bool parse_row(const std::vector<std::string> &arguments, const char *error,
               CliParse &parse) {
  // parse is an out-parameter, so the caller can still read the options once this returns true.
  parse = parse_cli(arguments);
  // A label for failure messages; an empty row gets "(none)" so its failure still names the
  // arguments it had.
  const std::string what =
      arguments.empty() ? "(none)" : trace_line(arguments);
  // The row's other fields are never looked at on this path, which is why error rows can hold
  // filler values. value_or turns a parse that wrongly succeeds into the text "(usable)", so the
  // mismatch shows instead of reading an empty optional.
  if (error) {
    EXPECT_EQ(parse.usage_error.value_or("(usable)"), error) << what;
    return false;
  }
  // The return follows the actual parse, not the row, so a row meant to be usable that fails is
  // reported once here and its option checks are skipped rather than run against default values.
  EXPECT_FALSE(parse.usage_error)
      << what << ": " << parse.usage_error.value_or("");
  return !parse.usage_error;
}

// The value is x * 3 + y * 5, cut to 8 bits, so neighbouring pixels differ and halving changes
// them. For example (20, 20) gives 160, and (100, 0) gives 300, which wraps to 44. Alpha is always
// 255.
fixture::Rgba grey(std::uint32_t x, std::uint32_t y) {
  const auto v = static_cast<std::uint8_t>(x * 3 + y * 5);
  return {v, v, v, 255};
}

} // namespace

// Covers the defaults: levels unset means auto, and the prefix is conv_. It also covers
// case-insensitive "auto", options after files, "--" turning later "-l" and "--x.tif" into files,
// "-" as a file, and the range and spelling errors. Rows with an error hold levels 4 only as
// filler. "--prefix=" is usable with -o but refused alone.
TEST(Cli, ParsesOptionsAndFiles) {
  const struct {
    std::vector<std::string> arguments;
    std::optional<int> levels;
    std::string prefix;
    std::vector<std::string> files;
    const char *error; // nullptr when the arguments are usable
  } cases[] = {
      {{"a.tif"}, std::nullopt, "conv_", {"a.tif"}, nullptr},
      {{"-l", "2", "-p", "x_", "a.tif", "b.tif"},
       2,
       "x_",
       {"a.tif", "b.tif"},
       nullptr},
      {{"--levels=0", "--prefix=", "-o", "out", "a.tif"},
       0,
       "",
       {"a.tif"},
       nullptr},
      {{"--levels", "AUTO", "a.tif"}, std::nullopt, "conv_", {"a.tif"}, nullptr},
      {{"-l", "Auto", "a.tif"}, std::nullopt, "conv_", {"a.tif"}, nullptr},
      {{"--levels", "auto", "a.tif"},
       std::nullopt,
       "conv_",
       {"a.tif"},
       nullptr},
      {{"a.tif", "--levels", "3"}, 3, "conv_", {"a.tif"}, nullptr},
      {{"--", "-l", "--x.tif"}, std::nullopt, "conv_", {"-l", "--x.tif"},
       nullptr},
      {{"-"}, std::nullopt, "conv_", {"-"}, nullptr},
      {{}, 4, "conv_", {}, "no files given"},
      {{"--bogus", "a.tif"}, 4, "conv_", {}, "unknown option '--bogus'"},
      {{"-x", "a.tif"}, 4, "conv_", {}, "unknown option '-x'"},
      {{"a.tif", "-l"}, 4, "conv_", {"a.tif"}, "option '-l' needs a value"},
      {{"-l", "4x", "a.tif"},
       4,
       "conv_",
       {},
       "the level count must be auto or a whole number from 0 to 999999999, "
       "not '4x'"},
      {{"-l", "-1", "a.tif"},
       4,
       "conv_",
       {},
       "the level count must be auto or a whole number from 0 to 999999999, "
       "not '-1'"},
      {{"-l", "", "a.tif"},
       4,
       "conv_",
       {},
       "the level count must be auto or a whole number from 0 to 999999999, "
       "not ''"},
      {{"-l", "1000000000000", "a.tif"},
       4,
       "conv_",
       {},
       "the level count must be auto or a whole number from 0 to 999999999, "
       "not '1000000000000'"},
      // Regression: getopt read "-levels" as "-l evels".
      {{"-levels", "2", "a.tif"},
       4,
       "conv_",
       {},
       "option '-levels' has one dash; did you mean '--levels'?"},
      {{"a.tif", "-prefix=x"},
       4,
       "conv_",
       {},
       "option '-prefix=x' has one dash; did you mean '--prefix=x'?"},
      {{"-recursive", "a"},
       4,
       "conv_",
       {},
       "option '-recursive' has one dash; did you mean '--recursive'?"},
      {{"--level", "2", "a.tif"},
       4,
       "conv_",
       {},
       "unknown option '--level'; did you mean '--levels'?"},
      {{"--outputdir=x", "a.tif"},
       4,
       "conv_",
       {},
       "unknown option '--outputdir=x'; did you mean '--output-dir'?"},
      {{"--frobnicate", "a.tif"}, 4, "conv_", {}, "unknown option '--frobnicate'"},
      {{"--prefix=", "a.tif"},
       4,
       "conv_",
       {},
       "the prefix is empty, so each pyramid would replace its image; give a "
       "prefix, or --output-dir"},
      {{"-o", "", "a.tif"}, 4, "conv_", {}, "the output folder is empty"},
  };
  // Error rows stop in parse_row, so only usable rows reach the three checks below.
  for (const auto &c : cases) {
    CliParse parse;
    if (!parse_row(c.arguments, c.error, parse))
      continue;
    const std::string what =
        c.arguments.empty() ? "(none)" : trace_line(c.arguments);
    // levels is an optional, so a row's std::nullopt checks that auto was chosen and not some
    // count.
    EXPECT_EQ(parse.options.levels, c.levels) << what;
    EXPECT_EQ(parse.options.prefix, c.prefix) << what;
    EXPECT_EQ(parse.options.files, c.files) << what;
  }
}

// Guards against getopt's own ways leaking through: abbreviated long names,
// its messages, and the place it keeps between calls.
TEST(Cli, TakesOptionsOnlyByTheirWholeNamesAndParsesAfresh) {
  // A truncated name such as "--lev" must be refused with a suggestion rather than taken as its
  // full option. "--help=x" shows that a flag with no value refuses one.
  const struct {
    std::vector<std::string> arguments;
    const char *error;
  } cases[] = {
      {{"--lev", "3", "a.tif"},
       "unknown option '--lev'; did you mean '--levels'?"},
      {{"--pre=x", "a.tif"},
       "unknown option '--pre=x'; did you mean '--prefix'?"},
      {{"a.tif", "--lev"}, "unknown option '--lev'; did you mean '--levels'?"},
      {{"--help=x"}, "unknown option '--help=x'; did you mean '--help'?"},
      {{"--version=1"},
       "unknown option '--version=1'; did you mean '--version'?"},
      {{"a.tif", "--prefix"}, "option '--prefix' needs a value"},
      {{"a.tif", "-p"}, "option '-p' needs a value"},
  };
  // Any message printed straight to standard error during the parse is caught here; the parse must
  // say everything through usage_error, so the capture must come back empty. The two rounds repeat
  // every case, so state left by one call cannot change the next call's result.
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round)
    for (const auto &c : cases)
      EXPECT_EQ(parse_cli(c.arguments).usage_error.value_or("(usable)"),
                c.error)
          << trace_line(c.arguments);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Files keep their order around options and after "--", call after call.
  for (int round = 0; round < 3; ++round) {
    // Files given before, between and after options keep their places, and everything after "--"
    // (here "--levels") is a file. Three rounds show the order does not drift between calls.
    const CliParse parse = parse_cli({"b.tif", "-l", "1", "a.tif", "-",
                                      "--prefix=q", "--", "--levels", "c.tif"});
    ASSERT_FALSE(parse.usage_error) << *parse.usage_error;
    EXPECT_EQ(
        parse.options.files,
        (std::vector<std::string>{"b.tif", "a.tif", "-", "--levels", "c.tif"}));
    EXPECT_EQ(parse.options.levels, 1);
    EXPECT_EQ(parse.options.prefix, "q");
  }
}

// The count is the smallest number of halvings that brings both sides to at most 256. For example,
// 514 halves to 257, still over, and then to about 129, so the count is 2. 8000 needs 5, since
// 8000 / 16 = 500 but 8000 / 32 = 250. 256 x 256 needs none.
TEST(Cli, LevelsToFitOneTile) {
  const struct {
    std::uint32_t width, height;
    int levels;
  } cases[] = {{1, 1, 0},     {256, 256, 0}, {257, 10, 1},  {512, 512, 1},
               {514, 100, 2}, {10, 8000, 5}, {100000, 3, 9}};
  for (const auto &c : cases)
    EXPECT_EQ(levels_to_fit_one_tile(c.width, c.height), c.levels)
        << c.width << " x " << c.height;
}

// Status 0 means every image was made, 1 means some were not, and 2 is a usage error. on_stderr is
// looked for as a substring, and an empty one is found in any output, so those rows leave standard
// error unchecked.
TEST(Cli, ExitStatusSaysWhetherEveryImageWasMade) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("good.tif"), {{20, 20, grey}});
  fixture::write_bytes(dir.file("bad.tif"), "not a TIFF");
  // A FIFO with a .tif name. Opening it for reading would block until a writer came, so this row
  // shows the file is refused without being opened.
  ASSERT_EQ(mkfifo(dir.file("fifo.tif").c_str(), 0666), 0);
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *on_stderr;
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"-l", "1", "good.tif"}, 0, ""},
      {{"-l", "1", "good.tif", "bad.tif"}, 1, "1 of 2 images was not made"},
      {{"-l", "1", "missing.tif"}, 1, "missing.tif: no such file"},
      {{"-l", "auto", "good.tif"}, 0, ""},
      // Regression: the level count opened a FIFO before the checks that
      // refuse it, and waited for a writer for ever.
      {{"-l", "auto", "fifo.tif", "good.tif"}, 1, "fifo.tif: not a regular file"},
      {{}, 2, "queldor-batch: no files given (see queldor-batch --help)\n"},
      {{"--frobnicate", "good.tif"}, 2, "unknown option '--frobnicate'"},
      {{"-l", "many", "good.tif"}, 2, "not 'many'"},
      // Regression: an empty name ended the program with an uncaught
      // filesystem_error (exit 134).
      // Regression: the tools wrote outside the image's folder.
      {{"-p", "sub/", "good.tif"},
       2,
       "queldor-batch: the prefix 'sub/' holds the path separator '/'; each "
       "pyramid is made in its image's own folder (see queldor-batch "
       "--help)\n"},
      {{"-l", "1", "good.tif", ""},
       2,
       "queldor-batch: a file name is empty (see queldor-batch --help)\n"},
      {{"--report", "nowhere"},
       2,
       "/nowhere is not a run folder of queldor-batch --slurm: cannot read "},
  };
  // The folder's names are taken before each run, so a usage error can be shown to leave it
  // exactly as it was.
  for (const auto &c : cases) {
    const std::string what =
        c.arguments.empty() ? "(none)" : trace_line(c.arguments);
    const auto before = dir.names();
    // The run's working folder is the TempDir, so the relative names in the rows resolve inside
    // it.
    const fixture::Output ran = fixture::run_queldor_batch(c.arguments, dir.path());
    EXPECT_EQ(ran.status, c.status) << what << "\n" << ran.err;
    EXPECT_NE(ran.err.find(c.on_stderr), std::string::npos) << what << "\n"
                                                            << ran.err;
    // The "--report nowhere" row is matched from "/nowhere", so any folder path printed before it
    // is allowed.
    if (c.status == 2) {
      // A usage error runs nothing.
      EXPECT_EQ(ran.out, "") << what;
      EXPECT_EQ(dir.names(), before) << what;
    }
  }
}

// Regression: with the working folder deleted, a relative name ended the
// program with an uncaught filesystem_error (exit 134).
TEST(Cli, AFileWhosePathCannotBeFoundIsAnImageNotMade) {
  // The shell enters the folder "gone", removes it, then execs the program with the relative a.tif
  // and the absolute path of good.tif. In the shell, $1 is the folder, $2 the program and $3 the
  // image, and "sh" fills $0.
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("good.tif"), {{20, 20, grey}});
  const std::string gone = dir.file("gone");
  std::filesystem::create_directory(gone);
  const fixture::Output ran = fixture::output_of(
      {"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" -l 1 a.tif \"$3\"",
       "sh", gone, QUELDOR_BATCH_PATH, dir.file("good.tif")});
  // The relative name counts as one image not made and the absolute one is still made, giving "1
  // of 2" and status 1.
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.err.find("queldor-batch: a.tif: no such file\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("queldor-batch: 1 of 2 images was not made"),
            std::string::npos)
      << ran.err;
  EXPECT_TRUE(fixture::exists(dir.file("conv_good.tif")));
}

// Regression: output lost to a failed write still gave exit status 0.
TEST(Cli, AFailedWriteToStandardOutputIsAnError) {
  // Standard output goes to /dev/full, where every write fails with "No space left on device".
  // Both engines are tried, since each prints its own output.
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("good.tif"), {{20, 20, grey}});
  for (const char *engine : {"direct", "tools"}) {
    SCOPED_TRACE(engine);
    // Under sh -c the program path becomes $0 and the rest become "$@", so exec passes the
    // arguments through unchanged.
    const fixture::Output ran = fixture::output_of(
        {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full", QUELDOR_BATCH_PATH,
         "-e", engine, "-l", "1", "good.tif"},
        dir.path());
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("queldor-batch: writing standard output: No space "
                           "left on device\n"),
              std::string::npos)
        << ran.err;
  }
}

// The second folder's name holds a comma and a space, and its image starts with a dash, so it is
// given after "--". Its path must come back printed exactly as given.
TEST(Cli, ImagesFromTwoFoldersAreEachMadeInTheirOwn) {
  fixture::TempDir dir;
  const std::string one = dir.file("one"), two = dir.file("two, too");
  std::filesystem::create_directories(one);
  std::filesystem::create_directories(two);
  fixture::write_tiff(one + "/a.tif", {{600, 300, grey}});
  fixture::write_tiff(two + "/-b.tif", {{40, 30, grey}});

  const fixture::Output ran = fixture::run_queldor_batch(
      {"--levels", "auto", "-p", "pyr_", "one/a.tif", "--", "two, too/-b.tif"},
      dir.path());
  // The order of the two output lines is not fixed, so both orders are accepted below.
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, ""); // no progress line when stderr is no terminal
  // The direct engine: one line per pyramid, its path, and nothing else;
  // the images are made at once, so in the order they are finished.
  // Each path as it was given.
  EXPECT_TRUE(ran.out == "one/pyr_a.tif\ntwo, too/pyr_-b.tif\n" ||
              ran.out == "two, too/pyr_-b.tif\none/pyr_a.tif\n")
      << ran.out;
  // Only the image and its pyramid are left in each folder, so no work file stays behind.
  EXPECT_EQ(fixture::names_in(one),
            (std::vector<std::string>{"a.tif", "pyr_a.tif"}));
  EXPECT_EQ(fixture::names_in(two),
            (std::vector<std::string>{"-b.tif", "pyr_-b.tif"}));
  // auto: 600 x 300 needs two halvings to fit one tile, 40 x 30 none.
  EXPECT_EQ(fixture::directory_count(one + "/pyr_a.tif"), 3u);
  EXPECT_EQ(fixture::directory_count(two + "/pyr_-b.tif"), 1u);
}

// The tools engine prints each command it runs to standard output. The first is tiffcp copying
// page 0 of a.tif into temp.tif.
TEST(Cli, TheToolsEngineTracesEveryCommand) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{40, 30, grey}});
  const fixture::Output ran =
      fixture::run_queldor_batch({"--engine", "tools", "-l", "1", "a.tif"}, dir.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.rfind("tiffcp -c none -s -r 2 -m 0 -- a.tif,0 temp.tif\n", 0),
            0u)
      << ran.out;
  EXPECT_NE(ran.out.find("\nraw2tiff "), std::string::npos);
  EXPECT_NE(ran.out.find("\n\nkoniec\n"), std::string::npos);
  // The tools' work files, such as temp.tif, are gone when the run ends, leaving the image and its
  // pyramid.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
}

// Defaults are no compression, quality 85 and 256-pixel tiles. 100 is refused because it is not a
// multiple of 16, and 4112 (4096 + 16) because it is past the top of the range. Quality needs jpeg
// or webp, and --lossless needs webp. Error rows' other fields are filler.
TEST(Cli, ParsesTheFormOfTheDirectEnginesPyramids) {
  const struct {
    std::vector<std::string> arguments;
    Compression compression;
    int quality;
    bool lossless;
    std::uint32_t side;
    std::optional<int> threads;
    const char *error; // nullptr when usable
  } cases[] = {
      {{"a.tif"}, Compression::none, 85, false, 256, std::nullopt, nullptr},
      {{"--compression", "deflate", "a.tif"}, Compression::deflate, 85, false,
       256, std::nullopt, nullptr},
      {{"--compression=JPEG", "--quality", "90", "a.tif"}, Compression::jpeg,
       90, false, 256, std::nullopt, nullptr},
      {{"--compression", "webp", "--lossless", "--tile-size", "512",
        "--threads", "3", "a.tif"},
       Compression::webp, 85, true, 512, 3, nullptr},
      {{"--tile-size=16", "a.tif"}, Compression::none, 85, false, 16,
       std::nullopt, nullptr},
      {{"--compression", "gzip", "a.tif"}, Compression::none, 85, false, 256,
       std::nullopt,
       "the compression must be none, lzw, deflate, zstd, jpeg or webp, not "
       "'gzip'"},
      {{"--tile-size", "100", "a.tif"}, Compression::none, 85, false, 256,
       std::nullopt,
       "the tile size must be a multiple of 16 from 16 to 4096, not '100'"},
      {{"--tile-size", "4112", "a.tif"}, Compression::none, 85, false, 256,
       std::nullopt,
       "the tile size must be a multiple of 16 from 16 to 4096, not '4112'"},
      {{"--compression", "jpeg", "--quality", "0", "a.tif"}, Compression::none,
       85, false, 256, std::nullopt,
       "the quality must be a whole number from 1 to 100, not '0'"},
      {{"--quality", "90", "--compression", "lzw", "a.tif"}, Compression::none,
       85, false, 256, std::nullopt,
       "--quality needs --compression jpeg or webp"},
      {{"--lossless", "--compression", "jpeg", "a.tif"}, Compression::none, 85,
       false, 256, std::nullopt, "--lossless needs --compression webp"},
      {{"--tile-size", "512", "-e", "tools", "a.tif"}, Compression::none, 85,
       false, 256, std::nullopt,
       "--tile-size is for the direct engine; the tools engine makes "
       "uncompressed 256 x 256 tiles only"},
      {{"--threads", "0", "a.tif"}, Compression::none, 85, false, 256,
       std::nullopt,
       "the thread count must be a whole number from 1 to 999999999, not "
       "'0'"},
  };
  for (const auto &c : cases) {
    CliParse parse;
    if (!parse_row(c.arguments, c.error, parse))
      continue;
    const std::string what = trace_line(c.arguments);
    EXPECT_EQ(parse.options.form.compression, c.compression) << what;
    EXPECT_EQ(parse.options.form.quality, c.quality) << what;
    EXPECT_EQ(parse.options.form.lossless, c.lossless) << what;
    EXPECT_EQ(parse.options.form.tile_side, c.side) << what;
    EXPECT_EQ(parse.options.threads, c.threads) << what;
  }
}

// The options reach the file; a source the codec cannot hold is made with
// the fallback, with a note (and with none, not made: status 1).
TEST(Cli, MakesTheFormAskedFor) {
  // a.tif is a grey 600 x 300 image that jpeg can hold. b.tif is one the expected message
  // describes as 4 samples of 8 bits (RGBA), which jpeg cannot take.
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{600, 300, grey}});
  fixture::Page rgba{40, 30, grey, 2, true};
  fixture::write_tiff(dir.file("b.tif"), {rgba});
  // "-j 1" makes one image at a time, so standard output comes in list order and can be compared
  // exactly.
  const std::vector<std::string> options = {
      "--compression", "jpeg", "--tile-size", "128", "-l", "1", "-j", "1"};
  const auto run = [&](const std::vector<std::string> &more) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return fixture::run_queldor_batch(arguments, dir.path());
  };
  const std::string holds =
      "--compression jpeg takes 8-bit grey or RGB samples stored together; "
      "the image holds 4 samples of 8 bits (RGBA)\n";
  // With the fallback set to none, b.tif is not made: status 1, and only conv_a.tif is printed.
  const fixture::Output refused =
      run({"--fallback-compression", "none", "a.tif", "b.tif"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.out, "conv_a.tif\n");
  EXPECT_NE(refused.err.find("queldor-batch: b.tif: " + holds),
            std::string::npos)
      << refused.err;
  // With the default fallback, b.tif is made with deflate and the note is the only text on
  // standard error.
  const fixture::Output ran = run({"a.tif", "b.tif"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "conv_a.tif\nconv_b.tif\n");
  EXPECT_EQ(ran.err, "queldor-batch: b.tif: made lossless with deflate, not "
                     "jpeg: " + holds);
  // tiffinfo reads the files back, showing that the tile side and the codec reached the file and
  // not only the parse.
  const fixture::Output info =
      fixture::output_of({"tiffinfo", dir.file("conv_a.tif")});
  EXPECT_NE(info.out.find("Tile Width: 128 Tile Length: 128"),
            std::string::npos);
  EXPECT_NE(info.out.find("Compression Scheme: JPEG"), std::string::npos);
  EXPECT_NE(fixture::output_of({"tiffinfo", dir.file("conv_b.tif")})
                .out.find("Compression Scheme: AdobeDeflate"),
            std::string::npos);
  // With --update, the pyramid made with the fallback is the one the run
  // would make, not one to make again for not being jpeg.
  const fixture::Output again = run({"--update", "a.tif", "b.tif"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "queldor-batch: 2 of 2 images were up to date, not "
                       "made again\n");
}

// Fields left out of a row take the defaults given in the struct: sync on, no output folder, not
// recursive. The two rows with -o and -r give their folder "a" as the file.
TEST(Cli, ParsesTheEngineAndTheJobCount) {
  const struct {
    std::vector<std::string> arguments;
    bool tools;
    std::optional<int> jobs;
    const char *error;
    bool sync = true;
    const char *output_folder = nullptr;
    bool recursive = false;
  } cases[] = {
      {{"a.tif"}, false, std::nullopt, nullptr},
      {{"--engine", "tools", "a.tif"}, true, std::nullopt, nullptr},
      {{"-e", "direct", "-j", "3", "a.tif"}, false, 3, nullptr},
      {{"--jobs=1", "a.tif"}, false, 1, nullptr},
      {{"a.tif", "--no-sync"}, false, std::nullopt, nullptr, false},
      {{"-o", "out", "-r", "a"}, false, std::nullopt, nullptr, true, "out", true},
      {{"--output-dir=x/y", "a", "--recursive"},
       false,
       std::nullopt,
       nullptr,
       true,
       "x/y",
       true},
      {{"--engine", "fast", "a.tif"},
       false,
       std::nullopt,
       "the engine must be direct or tools, not 'fast'"},
      {{"-j", "0", "a.tif"},
       false,
       std::nullopt,
       "the job count must be a whole number from 1 to 999999999, not '0'"},
      {{"a.tif", "--jobs"},
       false,
       std::nullopt,
       "option '--jobs' needs a value"},
  };
  for (const auto &c : cases) {
    CliParse parse;
    if (!parse_row(c.arguments, c.error, parse))
      continue;
    const std::string what = trace_line(c.arguments);
    EXPECT_EQ(parse.options.tools, c.tools) << what;
    EXPECT_EQ(parse.options.jobs, c.jobs) << what;
    EXPECT_EQ(parse.options.sync, c.sync) << what;
    EXPECT_EQ(parse.options.output_folder.value_or("(none)"),
              c.output_folder ? c.output_folder : "(none)")
        << what;
    EXPECT_EQ(parse.options.recursive, c.recursive) << what;
  }
}

// The suffixes K, M, G and T are powers of 1024 and are taken in either case ("8g"). Zero, an
// empty value, a bare suffix, a fraction, an unknown or two-letter suffix, a minus sign and
// overflow are refused. 999999999999999 is nearly 2^50, and with T (2^40) that comes to about
// 2^90.
TEST(Cli, ParsesTheMemoryBound) {
  const struct {
    const char *value;
    std::optional<std::uint64_t> bytes; // none: refused
  } cases[] = {
      {"1000", 1000},
      {"512M", std::uint64_t(512) << 20},
      {"8g", std::uint64_t(8) << 30},
      {"2T", std::uint64_t(2) << 40},
      {"1K", 1024},
      {"0", std::nullopt},
      {"0G", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"1.5G", std::nullopt},
      {"12Q", std::nullopt},
      {"8GB", std::nullopt},
      {"-1", std::nullopt},
      {"999999999999999T", std::nullopt}, // past 64 bits
  };
  for (const auto &c : cases) {
    const CliParse parse = parse_cli({"--memory", c.value, "a.tif"});
    if (!c.bytes) {
      EXPECT_EQ(parse.usage_error.value_or("(usable)"),
                "the memory must be a size such as 512M or 8G, not '" +
                    std::string(c.value) + "'")
          << c.value;
      continue;
    }
    ASSERT_FALSE(parse.usage_error) << c.value << ": " << *parse.usage_error;
    EXPECT_EQ(parse.options.memory, c.bytes) << c.value;
  }
  // Without --memory the bound stays unset, not some default figure.
  EXPECT_EQ(parse_cli({"a.tif"}).options.memory, std::nullopt);
}

namespace {

// Every file under the folder, as paths relative to it, sorted.
std::vector<std::string> files_under(const std::string &folder) {
  std::vector<std::string> files;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(folder))
    if (!entry.is_directory())
      files.push_back(entry.path().lexically_relative(folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

// Lists the sub-folders the way files_under lists files; the output-folder tests use it to show
// that no empty folder is left behind.
std::vector<std::string> folders_under(const std::string &folder) {
  std::vector<std::string> folders;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_directory())
      folders.push_back(entry.path().lexically_relative(folder).string());
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Each path gets its parent folders first, then a 40 x 30 grey TIFF.
void write_images(const fixture::TempDir &dir,
                  const std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    std::filesystem::create_directories(
        std::filesystem::path(dir.file(path)).parent_path());
    fixture::write_tiff(dir.file(path), {{40, 30, grey}});
  }
}

} // namespace

// Regression: a second run over a folder holding the first's pyramids,
// with -o or -r -o, made and counted them as images (conv_conv_a.tif in the
// output folder), and told of each on a line of its own. They are left out
// wherever they are listed, in one line; a user's TIFF that only has a
// pyramid's name (conv_x.tif beside x.tif) is made like any image, and
// x.tif is not made beside it.
TEST(Cli, ASecondRunMakesAndCountsExactlyTheImages) {
  // The names left in src after the first run, passed one by one as a glob would pass them. sub is
  // not in the list because the glob row is not recursive.
  const std::string glob_of_src[] = {
      "src/a.tif",      "src/b.tif",      "src/bad.tif",     "src/conv_a.tif",
      "src/conv_b.tif", "src/conv_conv_x.tif", "src/conv_x.tif", "src/x.tif"};
  // conv_conv_x.tif comes from the user's conv_x.tif, taken as an image. x.tif is not made,
  // because conv_x.tif, its pyramid's name, is a user's TIFF.
  const std::string beside =
      "src/conv_a.tif\nsrc/conv_b.tif\nsrc/conv_conv_x.tif\n";
  // With -o, x.tif's pyramid goes to out/conv_x.tif, so it is made as well. Only bad.tif fails,
  // which is why those rows say 1 of 5 rather than 2.
  const std::string in_out =
      "out/conv_a.tif\nout/conv_b.tif\nout/conv_conv_x.tif\nout/conv_x.tif\n";
  const struct {
    const char *what;
    std::vector<std::string> first, second;
    std::string out;  // the second run's
    std::string told; // what it says of the earlier pyramids
    const char *not_made;
  } rows[] = {
      {"a folder", {"src"}, {"src"}, beside,
       "3 earlier pyramids left out, such as src/conv_a.tif\n",
       "2 of 5 images were not made"},
      {"a glob", {"src"},
       std::vector<std::string>(std::begin(glob_of_src), std::end(glob_of_src)),
       beside, "3 earlier pyramids left out, such as src/conv_a.tif\n",
       "2 of 5 images were not made"},
      {"-o after a run beside the images", {"src"}, {"-o", "out", "src"},
       in_out, "3 earlier pyramids left out, such as src/conv_a.tif\n",
       "1 of 5 images was not made"},
      {"-r -o after -r", {"-r", "src"}, {"-r", "-o", "out", "src"},
       "out/conv_a.tif\nout/conv_b.tif\nout/conv_conv_x.tif\n"
       "out/sub/conv_c.tif\nout/conv_x.tif\n",
       "4 earlier pyramids left out, such as src/conv_a.tif\n",
       "1 of 6 images was not made"},
      {"--verbose", {"src"}, {"-v", "src"}, beside,
       "src/conv_a.tif: left out: it is the pyramid of src/a.tif, which this "
       "run makes again\n"
       "queldor-batch: src/conv_b.tif: left out: it is the pyramid of "
       "src/b.tif, which this run makes again\n"
       "queldor-batch: src/conv_conv_x.tif: left out: it is the pyramid of "
       "src/conv_x.tif, which this run makes again\n",
       "2 of 5 images were not made"},
      {"one", {"src"}, {"-o", "out", "src/a.tif", "src/conv_a.tif"},
       "out/conv_a.tif\n", "1 earlier pyramid left out: src/conv_a.tif\n",
       nullptr},
      {"--verbose, -o", {"src"}, {"-v", "-o", "out", "src/a.tif",
                                  "src/conv_a.tif"},
       "out/conv_a.tif\n",
       "src/conv_a.tif: left out: it is an earlier pyramid of src/a.tif, "
       "whose pyramid this run makes as out/conv_a.tif\n",
       nullptr},
  };
  // Every row starts from a fresh folder. The images are a, b, x and conv_x, plus sub/c.tif, which
  // only -r reaches, and bad.tif.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    write_images(dir, {"src/a.tif", "src/b.tif", "src/x.tif",
                       "src/conv_x.tif", "src/sub/c.tif"});
    fixture::write_bytes(dir.file("src/bad.tif"), "not an image");
    std::vector<std::string> first = {"-j", "1", "-l", "1"};
    first.insert(first.end(), row.first.begin(), row.first.end());
    // The first run always ends with status 1, since bad.tif is never made.
    EXPECT_EQ(fixture::run_queldor_batch(first, dir.path()).status, 1);
    // The files after the first run; anything the second run leaves beyond them must be a pyramid
    // it printed.
    std::vector<std::string> files = files_under(dir.path());

    std::vector<std::string> second = {"-j", "1", "-l", "1"};
    second.insert(second.end(), row.second.begin(), row.second.end());
    const fixture::Output two = fixture::run_queldor_batch(second, dir.path());
    EXPECT_EQ(two.status, row.not_made ? 1 : 0) << two.err;
    EXPECT_EQ(two.out, row.out);
    // 15 is the length of "queldor-batch: ", so standard error must start with that prefix and the
    // told text.
    EXPECT_EQ(two.err.substr(0, row.told.size() + 15),
              "queldor-batch: " + row.told);
    const std::string closing =
        row.not_made ? "queldor-batch: " + std::string(row.not_made) + "\n"
                     : "";
    // std::min keeps substr in range when standard error is shorter than the closing line; a row
    // with no closing line compares two empty strings.
    EXPECT_EQ(two.err.substr(two.err.size() - std::min(two.err.size(),
                                                       closing.size())),
              closing)
        << two.err;
    // Nothing past the told text mentions "left out", so the earlier pyramids are told of only
    // there.
    EXPECT_EQ(two.err.find("left out", row.told.size() + 15),
              std::string::npos)
        << two.err;
    // Nothing but the pyramids it printed.
    for (const std::string &line : fixture::lines_of(two.out))
      files.push_back(line);
    // Pyramids remade at their old names are already in the snapshot, so std::unique drops the
    // duplicates before comparing.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    EXPECT_EQ(files_under(dir.path()), files);
  }
}

// A folder stands for its TIFF files, in any case, sorted; hidden files,
// other files and (unless -r) sub-folders are passed over. Every path is
// printed tidied, as given.
TEST(Cli, FoldersAndPathsAsGiven) {
  // B.TIFF and c.Tif show that the extension is matched in any case. The sorted output puts
  // src/conv_B.TIFF first because 'B' sorts before 'a' by byte value.
  const std::vector<std::string> images = {
      "src/B.TIFF", "src/a.tif", "src/c.Tif", "src/.hidden.tif",
      "src/sub/d.tif", "src/.git/e.tif"};
  const struct {
    const char *what;
    std::vector<std::string> arguments;
    const char *out;
    const char *on_stderr;
  } cases[] = {
      {"a folder", {"src"},
       "src/conv_B.TIFF\nsrc/conv_a.tif\nsrc/conv_c.Tif\n", ""},
      {"a folder, recursive", {"-r", "./src/"},
       "src/conv_B.TIFF\nsrc/conv_a.tif\nsrc/conv_c.Tif\nsrc/sub/conv_d.tif\n",
       ""},
      {"untidy paths", {"./src//a.tif", "src/sub/../c.Tif"},
       "src/conv_a.tif\nsrc/conv_c.Tif\n", ""},
      {"one file through three paths",
       {"src/a.tif", "src/./a.tif", "link/a.tif"},
       "src/conv_a.tif\n",
       "queldor-batch: src/a.tif is listed twice; it is made once\n"
       "queldor-batch: link/a.tif is the same file as src/a.tif; it is made "
       "once\n"},
      {"a folder with no images", {"src/sub", "empty"},
       "src/sub/conv_d.tif\n",
       "queldor-batch: empty: holds no .tif or .tiff files\n"},
  };
  // Each case gets notes.txt, which is passed over, the empty folder "empty", and link, a folder
  // symlink to src used by the three-path row.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    write_images(dir, images);
    fixture::write_bytes(dir.file("src/notes.txt"), "not an image");
    std::filesystem::create_directory(dir.file("empty"));
    std::filesystem::create_directory_symlink("src", dir.file("link"));
    std::vector<std::string> arguments = {"-j", "1", "-l", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const fixture::Output ran = fixture::run_queldor_batch(arguments, dir.path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.on_stderr);
  }
}

// Regression (the last rows): output folders were made before any image
// was tried, and were left behind when nothing was made in them.
TEST(Cli, TheOutputFolderTakesEveryPyramid) {
  // The images' folders are made read-only for the run, so any pyramid, lock or other file written
  // beside an image would fail. made lists the only new files, and folders the only new folders.
  const struct {
    const char *what;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> made; // besides the images
    const char *on_stderr;
    std::vector<std::string> folders; // besides the images' and was_there
  } cases[] = {
      {"a new folder", {"-o", "out/new", "src/a.tif", "src/sub/b.tif"}, 0,
       {"out/new/conv_a.tif", "out/new/conv_b.tif"}, "", {"out", "out/new"}},
      {"a folder, recursive", {"-r", "--output-dir=out", "src"}, 0,
       {"out/conv_a.tif", "out/sub/conv_b.tif"}, "", {"out", "out/sub"}},
      {"an empty prefix", {"-p", "", "-o", "out", "src/a.tif"}, 0,
       {"out/a.tif"}, "", {"out"}},
      {"two images of one name", {"-o", "out", "src/a.tif", "other/a.tif"}, 2,
       {},
       "queldor-batch: src/a.tif and other/a.tif would both make "
       "out/conv_a.tif\n"
       "queldor-batch: nothing was made: images of one name need different "
       "output folders\n",
       {}},
      {"an output folder that cannot be made",
       {"-o", "src/a.tif/out", "src/sub/b.tif"}, 1, {},
       "queldor-batch: src/sub/b.tif: cannot make the output folder "
       "src/a.tif/out: ",
       {}},
      {"no image to make", {"-o", "out/new", "src/none.tif"}, 1, {},
       "queldor-batch: src/none.tif: no such file\n", {}},
      {"every image refused once its folder was made",
       {"--memory", "1K", "-r", "-o", "out", "src"}, 1, {}, "", {}},
      {"a folder that was there stays",
       {"--memory", "1K", "-o", "was_there/new", "src/a.tif"}, 1, {}, "", {}},
  };
  // "two images of one name" is a usage error before anything is written. "--memory 1K" makes
  // every image refused after the output folder was made, so that folder must be removed again,
  // while was_there, which existed before, stays.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    const std::vector<std::string> images = {"src/a.tif", "src/sub/b.tif",
                                             "other/a.tif"};
    write_images(dir, images);
    std::filesystem::create_directory(dir.file("was_there"));
    // Nothing is written beside the images: not the pyramids, nor a lock.
    ::chmod(dir.file("src").c_str(), 0555);
    ::chmod(dir.file("src/sub").c_str(), 0555);
    // Write permission is given back right after the run, so the listings below and the TempDir's
    // clean-up can reach every file.
    const fixture::Output ran = fixture::run_queldor_batch(c.arguments, dir.path());
    ::chmod(dir.file("src").c_str(), 0755);
    ::chmod(dir.file("src/sub").c_str(), 0755);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.err.substr(0, std::strlen(c.on_stderr)), c.on_stderr);
    std::vector<std::string> files = images;
    files.insert(files.end(), c.made.begin(), c.made.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files_under(dir.path()), files);
    std::vector<std::string> folders = {"other", "src", "src/sub", "was_there"};
    folders.insert(folders.end(), c.folders.begin(), c.folders.end());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders_under(dir.path()), folders);
    std::string out;
    for (const std::string &pyramid : c.made)
      out += pyramid + "\n";
    // These runs have no "-j 1", so the printed lines may come in any order; only the total length
    // is compared with the expected pyramids.
    if (c.status == 0) {
      EXPECT_EQ(ran.out.size(), out.size()) << ran.out;
    }
  }
}

// Regression: with --levels auto the tools overwrote, then removed, a user's
// a_1.tif beside a.tif: their level images were checked before the count
// of levels was known.
TEST(Cli, TheToolsTouchNoFileTheRunDidNotMake) {
  // a.tif is always refused here, with status 1. The user's file, at a name the tools would write
  // (a level image, or a work file, beside the image or in the output folder), must keep its
  // bytes.
  const struct {
    const char *what;
    std::vector<std::string> arguments; // after "-e tools"
    const char *users;                  // a file of the user's
    bool listed;                        // an image of the run, too
    const char *reason;
  } rows[] = {
      {"a listed image at a level's name", {"-l", "auto", "a.tif", "a_1.tif"},
       "a_1.tif", true,
       "a_1.tif is an image of this run, and making this one writes and "
       "removes files of fixed names"},
      {"a file at a level's name", {"-l", "auto", "a.tif"}, "a_2.tif", false,
       "a_2.tif is in the way: "},
      {"a file at a level's name in the output folder",
       {"-l", "auto", "-o", "out", "a.tif"}, "out/a_1.tif", false,
       "out/a_1.tif is in the way: "},
      {"a file at a work file's name", {"-l", "auto", "a.tif"}, "temp.ipf",
       false, "temp.ipf is in the way: "},
      {"a file at a level's name, the levels given", {"-l", "2", "a.tif"},
       "a_2.tif", false, "a_2.tif is in the way: "},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    // Two levels bring it inside one tile.
    fixture::write_tiff(dir.file("a.tif"), {{600, 300, grey}});
    std::filesystem::create_directory(dir.file("out"));
    if (row.listed)
      fixture::write_tiff(dir.file(row.users), {{40, 30, grey}});
    else
      fixture::write_bytes(dir.file(row.users), "the user's own");
    // The user's bytes are read before the run and compared after it.
    const std::string before = fixture::read_bytes(dir.file(row.users));
    std::vector<std::string> arguments = {"-e", "tools"};
    arguments.insert(arguments.end(), row.arguments.begin(),
                     row.arguments.end());
    const fixture::Output ran = fixture::run_queldor_batch(arguments, dir.path());
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("queldor-batch: a.tif: " + std::string(row.reason)),
              std::string::npos)
        << ran.err;
    EXPECT_TRUE(fixture::read_bytes(dir.file(row.users)) == before)
        << "the user's file was changed";
    // When the user's file is itself a listed image, it is still made, so conv_a_1.tif is the one
    // file added.
    std::vector<std::string> files = {"a.tif", row.users};
    if (row.listed)
      files.push_back("conv_a_1.tif");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files_under(dir.path()), files);
  }
}

// Regression: a file at a pyramid's name that was no pyramid (a user's plain
// TIFF, a text, a photo) was replaced, and a listed one was left out as an
// earlier pyramid; only a pyramid may be replaced, by either engine.
TEST(Cli, OnlyAnEarlierPyramidIsReplacedAtAPyramidsName) {
  // Each kind of file at the pyramid's name is made below. Only an earlier pyramid may be
  // replaced. Any other kind refuses a.tif with a message that says what the file is, and leaves
  // it as it was.
  enum class Kind { plain_tiff, several_pages, text, photo, pyramid };
  const struct {
    const char *what;
    std::vector<std::string> arguments; // after "-l 1"
    const char *at_name;                // the file at the pyramid's name
    Kind kind;
    const char *is; // what the message says it is; none: it is replaced
    std::vector<std::string> made = {}; // besides it
  } rows[] = {
      {"a listed plain TIFF", {"a.tif", "conv_a.tif"}, "conv_a.tif",
       Kind::plain_tiff, "a TIFF in strips", {"conv_conv_a.tif"}},
      {"a text in the output folder", {"-o", "out", "a.tif"},
       "out/conv_a.tif", Kind::text, "not a TIFF file: it looks like text"},
      {"a photo in the output folder", {"-o", "out", "a.tif"},
       "out/conv_a.tif", Kind::photo,
       "not a TIFF file: it looks like a JPEG image"},
      {"tiled pages that are no levels", {"a.tif"}, "conv_a.tif",
       Kind::several_pages,
       "a TIFF of several images: its directory 1 is not a reduced-resolution "
       "level"},
      {"a plain TIFF, the tools engine", {"-e", "tools", "a.tif"},
       "conv_a.tif", Kind::plain_tiff, "a TIFF in strips"},
      {"a text, --update", {"--update", "a.tif"}, "conv_a.tif", Kind::text,
       "not a TIFF file: it looks like text"},
      {"an earlier pyramid", {"a.tif"}, "conv_a.tif", Kind::pyramid, nullptr},
      {"an earlier pyramid, listed", {"a.tif", "conv_a.tif"}, "conv_a.tif",
       Kind::pyramid, nullptr},
      {"an earlier pyramid, the tools engine", {"-e", "tools", "a.tif"},
       "conv_a.tif", Kind::pyramid, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {{40, 30, grey}});
    std::filesystem::create_directory(dir.file("out"));
    const std::string at_name = dir.file(row.at_name);
    switch (row.kind) {
    case Kind::plain_tiff:
      fixture::write_tiff(at_name, {{20, 10, grey}});
      break;
    // tiffcp writes a.tif twice into one file with 16 x 16 tiles, giving two tiled pages of the
    // same size, so the second page is not a reduced level.
    case Kind::several_pages:
      ASSERT_EQ(fixture::output_of({"tiffcp", "-t", "-w", "16", "-l", "16",
                                    dir.file("a.tif"), dir.file("a.tif"),
                                    at_name})
                    .status,
                0);
      break;
    case Kind::text:
      fixture::write_bytes(at_name, "notes of the user's\n");
      break;
    case Kind::photo:
      fixture::write_bytes(at_name, std::string("\xff\xd8\xff\xe0", 4) + "a photo");
      break;
    case Kind::pyramid:
      fixture::write_earlier_pyramid(at_name);
      break;
    }
    // Kept so the refusal can be shown to leave the file's bytes unchanged.
    const std::string before = fixture::read_bytes(at_name);
    std::vector<std::string> arguments = {"-l", "1"};
    arguments.insert(arguments.end(), row.arguments.begin(),
                     row.arguments.end());
    const fixture::Output ran = fixture::run_queldor_batch(arguments, dir.path());
    std::vector<std::string> files = {"a.tif", row.at_name};
    files.insert(files.end(), row.made.begin(), row.made.end());
    std::sort(files.begin(), files.end());
    // Only the "listed plain TIFF" row adds a file: the user's conv_a.tif is made as an image,
    // giving conv_conv_a.tif.
    EXPECT_EQ(files_under(dir.path()), files);
    if (!row.is) {
      EXPECT_EQ(ran.status, 0) << ran.err;
      // With -l 1 a pyramid holds two directories, so the file at the name must still be a
      // two-level pyramid after the run.
      EXPECT_EQ(fixture::directory_count(at_name), 2) << "not made again";
      continue;
    }
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("queldor-batch: a.tif: " + std::string(row.at_name) +
                           " is there and is not a pyramid (" + row.is +
                           "); "),
              std::string::npos)
        << ran.err;
    // A listed file that is no pyramid must be refused as one, not passed over as an earlier
    // pyramid.
    EXPECT_EQ(ran.err.find("left out"), std::string::npos) << ran.err;
    EXPECT_TRUE(fixture::read_bytes(at_name) == before)
        << "the user's file was changed";
  }
}

// The defaults are keep, floor, pages and mean. Values are taken in any case ("SubIFD", "Mode").
// With -e tools the samples become rgb8, the form the tools' result is checked against.
TEST(Cli, ParsesTheLevelsSamplesRoundingAndLayout) {
  const struct {
    std::vector<std::string> arguments;
    LevelSamples samples;
    Rounding rounding;
    LevelLayout layout;
    ReduceRule reduce = ReduceRule::mean;
  } cases[] = {
      {{"a.tif"}, LevelSamples::keep, Rounding::floor, LevelLayout::pages},
      {{"--samples", "rgb8", "a.tif"}, LevelSamples::rgb8, Rounding::floor,
       LevelLayout::pages},
      {{"--rounding=nearest", "--layout", "SubIFD", "a.tif"},
       LevelSamples::keep, Rounding::nearest, LevelLayout::subifd},
      {{"--layout", "both", "--samples", "keep", "a.tif"}, LevelSamples::keep,
       Rounding::floor, LevelLayout::both},
      {{"--reduce", "Mode", "a.tif"}, LevelSamples::keep, Rounding::floor,
       LevelLayout::pages, ReduceRule::mode},
      {{"--reduce=median", "--rounding", "nearest", "a.tif"},
       LevelSamples::keep, Rounding::nearest, LevelLayout::pages,
       ReduceRule::median},
      // The tools' own form, which their result is checked against.
      {{"-e", "tools", "a.tif"}, LevelSamples::rgb8, Rounding::floor,
       LevelLayout::pages},
  };
  for (const auto &c : cases) {
    const CliParse parse = parse_cli(c.arguments);
    const std::string what = trace_line(c.arguments);
    ASSERT_FALSE(parse.usage_error) << what << ": " << *parse.usage_error;
    EXPECT_EQ(parse.options.form.samples, c.samples) << what;
    EXPECT_EQ(parse.options.form.rounding, c.rounding) << what;
    EXPECT_EQ(parse.options.form.layout, c.layout) << what;
    EXPECT_EQ(parse.options.form.reduce, c.reduce) << what;
  }
}

// Regression: a mistyped value got no "did you mean", as a mistyped
// option did; and --engine alone of the choices was taken in one case.
TEST(Cli, NamesTheValueMeant) {
  // A suggestion is given only when a word is close to one of the choices: "round" and "5x" get
  // none. "Tools" with a capital is usable and chooses the tools engine.
  const struct {
    std::vector<std::string> arguments;
    const char *error; // nullptr when usable
    bool tools = false;
  } cases[] = {
      {{"--compression=jpg", "a.tif"},
       "the compression must be none, lzw, deflate, zstd, jpeg or webp, not "
       "'jpg'; did you mean 'jpeg'?"},
      {{"--layout", "SubIFDs", "a.tif"},
       "the layout must be pages, subifd or both, not 'SubIFDs'; did you mean "
       "'subifd'?"},
      {{"-e", "tool", "a.tif"},
       "the engine must be direct or tools, not 'tool'; did you mean 'tools'?"},
      {{"--samples=rgb", "a.tif"},
       "the samples must be keep or rgb8, not 'rgb'; did you mean 'rgb8'?"},
      {{"-l", "aut", "a.tif"},
       "the level count must be auto or a whole number from 0 to 999999999, "
       "not 'aut'; did you mean 'auto'?"},
      {{"--rounding", "round", "a.tif"},
       "the rounding must be floor or nearest, not 'round'"},
      {{"--reduce", "mod", "a.tif"},
       "the reduction must be mean, nearest, mode, min, max or median, not "
       "'mod'; did you mean 'mode'?"},
      {{"-l", "5x", "a.tif"},
       "the level count must be auto or a whole number from 0 to 999999999, "
       "not '5x'"},
      {{"--engine", "Tools", "a.tif"}, nullptr, true},
  };
  for (const auto &c : cases) {
    CliParse parse;
    if (parse_row(c.arguments, c.error, parse)) {
      EXPECT_EQ(parse.options.tools, c.tools) << trace_line(c.arguments);
    }
  }
}

// Regression: the last line said "1 of 1 images were not made".
TEST(Cli, EachCountAgreesWithItsNoun) {
  // The verb agrees with the first count and the noun with the total, so 1 of 2 gives "images
  // was". The status is 1 whenever not_made is above zero. With nothing left out or up to date, no
  // line is printed.
  const struct {
    std::size_t not_made, up_to_date, taken;
    int status;
    const char *says;
  } rows[] = {
      {1, 0, 1, 1, "queldor-batch: 1 of 1 image was not made\n"},
      {1, 0, 2, 1, "queldor-batch: 1 of 2 images was not made\n"},
      {3, 0, 3, 1, "queldor-batch: 3 of 3 images were not made\n"},
      {0, 1, 1, 0, "queldor-batch: 1 of 1 image was up to date, not made again\n"},
      {1, 2, 3, 1,
       "queldor-batch: 2 of 3 images were up to date, not made again\n"
       "queldor-batch: 1 of 3 images was not made\n"},
      {0, 0, 2, 0, ""},
  };
  for (const auto &row : rows) {
    testing::internal::CaptureStderr();
    // closing_lines writes to standard error, which is captured around each call so the text can
    // be compared.
    const int status = closing_lines(row.not_made, row.up_to_date, row.taken);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.says);
    EXPECT_EQ(status, row.status) << row.says;
  }
}

// Regression: a run given only folders that hold no image made nothing
// and exited 0, as if it had made everything.
TEST(Cli, ARunThatFindsNoImageSaysWhatItWasGiven) {
  // In the "found nothing" line, two places are joined by "and". Five places are cut to the first
  // three and "2 more". A run that does make an image (a.tif beside empty) keeps status 0 with
  // only the note.
  const std::string none = ": holds no .tif or .tiff files\n";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string ends; // how standard error ends
  } rows[] = {
      {{"empty"}, 1,
       "queldor-batch: empty" + none +
           "queldor-batch: no image was found in empty\n"},
      {{"empty", "e2"}, 1,
       "queldor-batch: e2" + none +
           "queldor-batch: no image was found in empty and e2\n"},
      {{"--files-from", "list"}, 1,
       "queldor-batch: no image was found in the list list\n"},
      {{"-r", "empty", "e2", "e3", "e4", "e5"}, 1,
       "queldor-batch: no image was found in empty, e2, e3 and 2 more\n"},
      {{"--task", "1/2", "empty"}, 1,
       "queldor-batch: no image was found in empty\n"},
      {{"empty", "a.tif"}, 0, "queldor-batch: empty" + none},
      {{"missing.tif"}, 1,
       "queldor-batch: missing.tif: no such file\n"
       "queldor-batch: 1 of 1 image was not made\n"},
  };
  for (const auto &row : rows) {
    const std::string what = trace_line(row.arguments);
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {{20, 20, grey}});
    for (const char *folder : {"empty", "e2", "e3", "e4", "e5"})
      std::filesystem::create_directory(dir.file(folder));
    // An empty list file, so --files-from has nothing to read and reports the list by name.
    fixture::write_bytes(dir.file("list"), "");
    const fixture::Output ran = fixture::run_queldor_batch(row.arguments, dir.path());
    EXPECT_EQ(ran.status, row.status) << what << "\n" << ran.err;
    // Only the end of standard error is compared; this check makes a too-short output fail with
    // its own clear message.
    EXPECT_GE(ran.err.size(), row.ends.size()) << what;
    EXPECT_EQ(ran.err.substr(ran.err.size() - std::min(ran.err.size(),
                                                        row.ends.size())),
              row.ends)
        << what;
  }
}

// A task share K/N needs N of at least 1 and K from 0 to N - 1. The settings row shows that
// options for Slurm itself and the files are dropped, and that "-p short" inside --sbatch-option's
// value is not read as a prefix.
TEST(Cli, ParsesTheOptionsOfRunsPastOneProcess) {
  const struct {
    std::vector<std::string> arguments;
    const char *error; // nullptr when usable
    std::optional<TaskShare> task = std::nullopt;
    std::vector<std::string> settings = {};
  } cases[] = {
      {{"--task", "1/3", "a.tif"}, nullptr, TaskShare{1, 3}},
      {{"--task=0/1", "a.tif"}, nullptr, TaskShare{0, 1}},
      {{"--files-from", "list"}, nullptr},
      {{"--files-from=-", "--null"}, nullptr},
      {{"--report", "run"}, nullptr},
      {{"--run-dir", "run", "--task", "2/4"}, nullptr, TaskShare{2, 4}},
      // What a task is given: the options that make the pyramids, by their
      // long names, in order.
      {{"-l", "2", "--slurm", "--compression=lzw", "-p", "x_", "a.tif",
        "--update", "--tasks", "3", "--sbatch-option", "-p short",
        "--no-wait", "--run-dir", "r", "-j", "1", "--layout", "both",
        "--planes", "all"},
       nullptr,
       std::nullopt,
       {"--levels=2", "--compression=lzw", "--prefix=x_", "--update",
        "--jobs=1", "--layout=both", "--planes=all"}},
      {{"--task", "3/3", "a.tif"},
       "the task must be K/N, task K of N counted from 0 (0/4 to 3/4), not "
       "'3/3'"},
      {{"--task", "0/0", "a.tif"},
       "the task must be K/N, task K of N counted from 0 (0/4 to 3/4), not "
       "'0/0'"},
      {{"--task", "1", "a.tif"},
       "the task must be K/N, task K of N counted from 0 (0/4 to 3/4), not "
       "'1'"},
      {{"--task", "-1/2", "a.tif"},
       "the task must be K/N, task K of N counted from 0 (0/4 to 3/4), not "
       "'-1/2'"},
      {{"--slurm", "--task", "0/2", "a.tif"},
       "--task is what --slurm gives each of its tasks; the two do not go "
       "together"},
      {{"--slurm", "--tasks", "0", "a.tif"},
       "the task count must be a whole number from 1 to 999999999, not '0'"},
      {{"--tasks", "3", "a.tif"}, "--tasks needs --slurm"},
      {{"--no-wait", "a.tif"}, "--no-wait needs --slurm"},
      {{"--sbatch-option=--partition=short", "a.tif"},
       "--sbatch-option needs --slurm"},
      {{"--run-dir", "r", "a.tif"},
       "--run-dir needs --slurm, or --task for a task of the run"},
      {{"--run-dir", "r", "--task", "0/2", "a.tif"},
       "a task of a run folder makes the run folder's images; it takes no "
       "files"},
      {{"--report", "r", "a.tif"},
       "--report takes a run folder alone: it shows what the run's tasks "
       "made"},
      {{"--null", "a.tif"}, "--null needs --files-from"},
      {{"--slurm"}, "no files given"},
  };
  for (const auto &c : cases) {
    CliParse parse;
    if (!parse_row(c.arguments, c.error, parse))
      continue;
    const std::string what = trace_line(c.arguments);
    EXPECT_EQ(parse.options.task.has_value(), c.task.has_value()) << what;
    // Compared only when both sides have a task, since the has_value check above already reports a
    // mismatch.
    if (c.task && parse.options.task) {
      EXPECT_EQ(parse.options.task->task, c.task->task) << what;
      EXPECT_EQ(parse.options.task->tasks, c.task->tasks) << what;
    }
    // Rows without settings leave them unchecked rather than expecting them empty.
    if (!c.settings.empty()) {
      EXPECT_EQ(parse.options.settings, c.settings) << what;
    }
  }
}

// Without Slurm's sbatch nothing is written, not even a run folder.
TEST(Cli, SlurmWithoutSbatchIsAUsageError) {
  // PATH names a folder that was never made, so sbatch cannot be found, while env still starts the
  // program by its full path.
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{20, 20, grey}});
  const fixture::Output ran = fixture::output_of(
      {"env", "PATH=" + dir.file("bin"), QUELDOR_BATCH_PATH, "--slurm",
       "a.tif"},
      dir.path());
  EXPECT_EQ(ran.status, 2) << ran.err;
  EXPECT_EQ(ran.err, "queldor-batch: --slurm needs Slurm's sbatch, which is "
                     "not on PATH; nothing was written\n");
  EXPECT_EQ(ran.out, "");
  // Only the image is left, so not even a run folder was started.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif"}));
}

// The list file's name holds a space. It is quoted where LIST stands in the command and written
// plain in expected messages.
TEST(Cli, TakesFilesFromAList) {
  const struct {
    const char *what;
    std::string list;     // the list file's bytes
    std::string command;  // "LIST" stands for the list's path
    int status;
    const char *out;
    const char *on_stderr;
  } cases[] = {
      {"one a line", "a.tif\nsub\n", "--files-from LIST", 0,
       "conv_a.tif\nsub/conv_c.tif\n", ""},
      {"with arguments too", "a.tif", "b.tif --files-from=LIST", 0,
       "conv_b.tif\nconv_a.tif\n", ""},
      {"NUL-separated", std::string("a.tif\0new\nline.tif\0", 19),
       "--null --files-from LIST", 0, "conv_a.tif\nconv_new\nline.tif\n", ""},
      {"a line naming nothing", "a.tif\n\nb.tif\n", "--files-from LIST", 1,
       "conv_a.tif\nconv_b.tif\n",
       "queldor-batch: LIST, line 2: names no file\n"
       "queldor-batch: 1 of 3 images was not made\n"},
      {"a line naming no file there", "a.tif\nmissing.tif\n",
       "--files-from LIST", 1, "conv_a.tif\n",
       "queldor-batch: missing.tif: no such file\n"
       "queldor-batch: 1 of 2 images was not made\n"},
      {"standard input", "b.tif\na.tif\n", "--files-from - < LIST", 0,
       "conv_b.tif\nconv_a.tif\n", ""},
      {"no list", "", "--files-from missing-list", 2, "",
       "queldor-batch: --files-from missing-list: cannot be read: No such "
       "file or directory (see queldor-batch --help)\n"},
  };
  // Files given on the command line come before those from the list, as "b.tif --files-from=LIST"
  // printing conv_b.tif first shows; "-j 1" keeps that order.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {{20, 20, grey}});
    fixture::write_tiff(dir.file("b.tif"), {{20, 20, grey}});
    std::filesystem::create_directory(dir.file("sub"));
    fixture::write_tiff(dir.file("sub/c.tif"), {{20, 20, grey}});
    fixture::write_tiff(dir.file("new\nline.tif"), {{20, 20, grey}});
    fixture::write_bytes(dir.file("the list"), c.list);
    std::string command = c.command;
    if (const std::size_t at = command.find("LIST"); at != std::string::npos)
      command.replace(at, 4, "'the list'");
    // The command runs through sh so that "< LIST" can feed the list on standard input for
    // "--files-from -".
    const fixture::Output ran = fixture::output_of(
        {"sh", "-c", shell_quote(QUELDOR_BATCH_PATH) + " -j 1 -l 1 " + command},
        dir.path());
    std::string on_stderr = c.on_stderr;
    if (const std::size_t at = on_stderr.find("LIST"); at != std::string::npos)
      on_stderr.replace(at, 4, "the list");
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, on_stderr);
  }
}

// The result is the task of each image in list order. For {7, 1, 1, 1, 1, 1, 1, 1} in 2 tasks, 7
// goes to task 0, and each 1 goes to task 1, which stays at most 7 until the last 1 brings it
// level. For {1, 2} in 4 tasks, 2 goes to task 0 and 1 to task 1.
TEST(Cli, DealsImagesToTasksByTheirSize) {
  const struct {
    std::vector<std::uint64_t> sizes;
    int tasks;
    std::vector<int> task_of;
  } cases[] = {
      // Largest first, each to the lightest task: 9 to 0, the 5s to 1,
      // then 3 to 0 (9 against 10), 1 to 1 (12 against 10).
      {{5, 5, 3, 9, 1}, 2, {1, 1, 0, 0, 1}},
      // Equal sizes in list order, ties to the lowest task.
      {{4, 4, 4, 4, 4}, 3, {0, 1, 2, 0, 1}},
      {{7, 1, 1, 1, 1, 1, 1, 1}, 2, {0, 1, 1, 1, 1, 1, 1, 1}},
      {{1, 2}, 4, {1, 0}},
      {{}, 3, {}},
      {{3, 3}, 1, {0, 0}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(deal_by_size(c.sizes, c.tasks), c.task_of)
        << ::testing::PrintToString(c.sizes) << " in " << c.tasks;
}

// A name's task is fixed: the same on every machine and build, and not
// moved by the other names of the list.
TEST(Cli, DealsImagesByTheirNamesAlone) {
  // "dir/c.tif" gets task 1 both in the list and alone, so one name's task does not depend on the
  // others. One task puts every name in task 0.
  const std::vector<std::string> names = {"a.tif", "b.tif", "dir/c.tif",
                                          "i0.tif", "i2.tif"};
  EXPECT_EQ(deal_by_name(names, 4), (std::vector<int>{2, 2, 1, 0, 1}));
  EXPECT_EQ(deal_by_name({"dir/c.tif"}, 4), (std::vector<int>{1}));
  EXPECT_EQ(deal_by_name(names, 1), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(deal_by_name({}, 3), (std::vector<int>{}));
}

// Each task of any count makes its share, and the shares cover the list
// once: as GNU parallel or xargs would run them.
TEST(Cli, TaskSharesCoverTheListExactlyOnce) {
  // Widths of 20 + (i * 37) % 90 give the images different sizes. Ten tasks for nine images leave
  // at least one task with nothing to make, which must still exit 0 quietly.
  fixture::TempDir dir;
  std::vector<std::string> images, expected;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "i" + std::to_string(i) + ".tif";
    fixture::write_tiff(dir.file(name),
                        {{std::uint32_t(20 + (i * 37) % 90), 30, grey}});
    images.push_back(name);
    expected.push_back("conv_" + name);
  }
  std::sort(expected.begin(), expected.end());
  for (int tasks : {1, 2, 3, 4, 10}) {
    SCOPED_TRACE(std::to_string(tasks) + " tasks");
    std::vector<std::string> made;
    for (int task = 0; task < tasks; ++task) {
      std::vector<std::string> arguments = {
          "-l", "1", "--task", std::to_string(task) + "/" + std::to_string(tasks)};
      arguments.insert(arguments.end(), images.begin(), images.end());
      const fixture::Output ran = fixture::run_queldor_batch(arguments, dir.path());
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.err, "");
      std::istringstream lines(ran.out);
      for (std::string line; std::getline(lines, line);)
        made.push_back(line);
    }
    // Sorted together, the lines of all tasks must equal the nine expected pyramids, so a pyramid
    // made twice or by no task breaks the equality.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, expected);
  }
}

// Regression: tasks without a run folder dealt the images by their sizes as
// each started, so a file rewritten between two tasks had images made twice
// or by no task, every task exiting 0.
TEST(Cli, TasksThatKeepNoDealAgreeWhateverHappensToTheFiles) {
  // Image i gets width 20 + 10 * ((i + task) % 9) before each task, so every task sees different
  // sizes. Only a deal that ignores sizes can give each image to exactly one task.
  fixture::TempDir dir;
  std::vector<std::string> images;
  for (int i = 0; i < 9; ++i)
    images.push_back("i" + std::to_string(i) + ".tif");
  std::map<std::string, int> made;
  for (int task = 0; task < 3; ++task) {
    // Before each task every image is rewritten, the sizes moved round by
    // one image each time.
    for (std::size_t i = 0; i < images.size(); ++i)
      fixture::write_tiff(
          dir.file(images[i]),
          {{std::uint32_t(20 + 10 * ((i + std::size_t(task)) % 9)), 30, grey}});
    std::vector<std::string> arguments = {"-l", "0", "--task",
                                          std::to_string(task) + "/3"};
    arguments.insert(arguments.end(), images.begin(), images.end());
    const fixture::Output ran = fixture::run_queldor_batch(arguments, dir.path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);)
      ++made[line];
  }
  // Nine entries, each counted once, show that no other name was printed and no image was made
  // twice.
  EXPECT_EQ(made.size(), images.size());
  for (const std::string &image : images)
    EXPECT_EQ(made["conv_" + image], 1) << image;
}

// Regression: --task 0/100000000 took 2 GB (and 6 s) for one small image:
// the deal took memory for every task.
TEST(Cli, ATaskOfVeryManyTakesMemoryForTheImagesNotTheTasks) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{20, 20, grey}});
  // 100000000 tasks at 16 bytes each would come to 1.6 GB. A peak that is not above zero is taken
  // as a failed run.
  const long peak = fixture::peak_memory_of_run(
      {"-l", "1", "--task", "0/100000000", "a.tif"}, dir.path());
  EXPECT_GT(peak, 0) << "the run failed";
  // Far below what a table of the tasks takes (16 bytes each), even under
  // a sanitizer.
  EXPECT_LT(peak, 512 * 1024);
}
