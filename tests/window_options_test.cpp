// The window's settings, free of FLTK: the queldor-batch command line they
// stand for, and the run RUN makes of them, which must be the one
// queldor-batch makes of that command line.

#include "app/window/window_options.h"

#include "app/cli/batch_cli.h"
#include "app/cli/image_list.h"
#include "pyramid/runner.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

using Arguments = std::vector<std::string>;
using Change = std::function<void(WindowSettings &)>;

// Starts from the window's start settings and applies the row's change to them; a null change, as
// in the first row of each table, leaves the start settings as they are.
WindowSettings changed(const Change &change) {
  WindowSettings settings = window_start_settings();
  if (change)
    change(settings);
  return settings;
}

// Choosing the direct engine is what lets the options of the direct engine alone be taken: the
// test further down expects every dialog option to be taken with it, but only the options of both
// engines with the tools.
void direct(WindowSettings &s) { s.values["engine"] = "direct"; }

// Compares the two forms field by field, each as its own expectation, so that a failure names the
// one field that differs.
void expect_same_form(const PyramidForm &a, const PyramidForm &b) {
  EXPECT_EQ(a.compression, b.compression);
  EXPECT_EQ(a.quality, b.quality);
  EXPECT_EQ(a.lossless, b.lossless);
  EXPECT_EQ(a.fallback, b.fallback);
  EXPECT_EQ(a.tile_side, b.tile_side);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(a.rounding, b.rounding);
  EXPECT_EQ(a.layout, b.layout);
}

// The window's run against queldor-batch's of the same images: the same in
// all but the window's own ways.
void expect_same_run(const BatchSettings &window, const BatchSettings &batch) {
  // The only engine that may differ: where queldor-batch is told the tools, the window's run uses
  // tools_where_memory_allows; any other choice must be the same in both.
  EXPECT_EQ(window.engine, batch.engine == EngineChoice::tools
                               ? EngineChoice::tools_where_memory_allows
                               : batch.engine);
  EXPECT_EQ(window.prefix, batch.prefix);
  expect_same_form(window.form, batch.form);
  EXPECT_EQ(window.update, batch.update);
  EXPECT_EQ(window.sync, batch.sync);
  EXPECT_EQ(window.memory, batch.memory);
  // Regression: images made at once had the run's threads call FLTK, and
  // the window's thread wait for them.
  EXPECT_EQ(window.jobs, 1);
  EXPECT_EQ(window.threads, batch.threads);
  // The window's own ways: no sharing, the program named "queldor", and each image left out named.
  EXPECT_FALSE(window.share);
  EXPECT_EQ(window.program, "queldor");
  EXPECT_TRUE(window.name_each_left_out);
  // Asserted before the loop, so that indexing batch.images with the window's indices stays in
  // range.
  ASSERT_EQ(window.images.size(), batch.images.size());
  for (std::size_t i = 0; i < window.images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const BatchImage &a = window.images[i], &b = batch.images[i];
    EXPECT_EQ(a.folder, b.folder);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.levels, b.levels);
    EXPECT_EQ(a.pyramid_folder, b.pyramid_folder);
  }
}

// Three agreements per row: option_arguments gives the row's arguments, batch_command_line gives
// the trace_line of "queldor-batch", those arguments and the paths, and window_run gives the run
// that parse_cli, list_images and batch_settings make of that same command.
TEST(WindowOptions, SettingsAreTheCommandLineQueldorBatchMakesTheSameRunOf) {
  const struct {
    const char *what;
    Change change;
    Arguments arguments; // what queldor-batch is given, before the images
  } rows[] = {
      {"as the window starts", nullptr, {"--engine=tools", "--levels=4"}},
      {"direct", direct, {"--levels=4"}},
      {"auto levels",
       [](WindowSettings &s) { s.values["levels"] = "auto"; },
       {"--engine=tools"}},
      {"no levels",
       [](WindowSettings &s) { s.values["levels"] = "0"; },
       {"--engine=tools", "--levels=0"}},
      {"the tools pass over the direct engine's form",
       [](WindowSettings &s) {
         // Compression, tile size, samples and lossless are set, yet with the tools engine the
         // arguments stay the start ones: these options are not taken with the tools.
         s.values["compression"] = "jpeg";
         s.values["tile-size"] = "512";
         s.values["samples"] = "rgb8";
         s.on.insert("lossless");
       },
       {"--engine=tools", "--levels=4"}},
      {"jpeg",
       [](WindowSettings &s) {
         direct(s);
         s.values["compression"] = "jpeg";
         s.values["quality"] = "60";
         s.values["fallback-compression"] = "zstd";
       },
       {"--levels=4", "--compression=jpeg", "--fallback-compression=zstd",
        "--quality=60"}},
      {"lossless webp",
       [](WindowSettings &s) {
         direct(s);
         s.values["compression"] = "webp";
         s.on.insert("lossless");
       },
       {"--levels=4", "--compression=webp", "--lossless"}},
      {"tiles, samples, layout, rounding",
       [](WindowSettings &s) {
         direct(s);
         s.values["tile-size"] = "64";
         s.values["samples"] = "rgb8";
         s.values["layout"] = "both";
         s.values["rounding"] = "nearest";
       },
       {"--levels=4", "--tile-size=64", "--samples=rgb8", "--layout=both",
        "--rounding=nearest"}},
      {"defaults given are left off",
       [](WindowSettings &s) {
         // Each value here equals queldor-batch's default, so none is written out and only
         // --levels=4 remains.
         direct(s);
         s.values["compression"] = "none";
         s.values["tile-size"] = "256";
         s.values["layout"] = "pages";
         s.values["prefix"] = "conv_";
       },
       {"--levels=4"}},
      {"an output folder for the tools, and update",
       [](WindowSettings &s) {
         // The space in the folder stays inside one argument here; shell quoting happens only in
         // the command line, as the next test shows.
         s.values["output-dir"] = "/out/new pyramids";
         s.on.insert("update");
       },
       {"--engine=tools", "--levels=4", "--output-dir=/out/new pyramids",
        "--update"}},
      {"an empty output folder is beside the images",
       [](WindowSettings &s) { s.values["output-dir"] = ""; },
       {"--engine=tools", "--levels=4"}},
      {"the prefix of the main window",
       [](WindowSettings &s) { s.values["prefix"] = "p q_"; },
       {"--engine=tools", "--levels=4", "--prefix=p q_"}},
  };
  // The folder has a space, and the names a space, a leading dash and an apostrophe, so the
  // command line has to quote them and put "--" before the dashed name.
  const std::string folder = "/in/some images";
  const std::vector<std::string> names = {"a.tif", "b c.tif", "-d.tif",
                                          "it's.tif"};
  const std::vector<std::string> paths = image_paths(folder, names);
  // Checks that image_paths joins the folder and the name with one slash, so the paths below are
  // the ones queldor-batch would be given.
  ASSERT_EQ(paths[1], "/in/some images/b c.tif");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const WindowSettings settings = changed(row.change);
    EXPECT_EQ(option_arguments(settings), row.arguments);

    Command command{"queldor-batch"};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    command.insert(command.end(), paths.begin(), paths.end());
    EXPECT_EQ(batch_command_line(settings, paths), trace_line(command));

    // The program name is dropped: parse_cli takes only the arguments after it.
    Arguments given(command.begin() + 1, command.end());
    const CliParse batch = parse_cli(given);
    ASSERT_FALSE(batch.usage_error) << *batch.usage_error;
    const WindowRun run = window_run(settings, folder, names);
    ASSERT_FALSE(run.problem) << *run.problem;
    const CliOptions &o = batch.options;
    // The batch side's images are listed from the parsed options (recursive, output folder,
    // levels), as queldor-batch lists them, and then compared with the window's run built from the
    // folder and names.
    const ImageList list =
        list_images(o.files, {o.recursive, o.output_folder, o.levels});
    expect_same_run(run.settings, batch_settings(o, list.images));
  }
}

TEST(WindowOptions, TheCommandLineIsQuotedForAShell) {
  WindowSettings settings = window_start_settings();
  // "--output-dir=/o u" and "/in/a b.tif" have spaces, so each is quoted whole; /in/c.tif needs no
  // quoting and is left bare.
  settings.values["output-dir"] = "/o u";
  EXPECT_EQ(batch_command_line(settings, {"/in/a b.tif", "/in/c.tif"}),
            "queldor-batch --engine=tools --levels=4 '--output-dir=/o u' "
            "'/in/a b.tif' /in/c.tif");
  // A path that would be read as an option comes after "--".
  EXPECT_EQ(batch_command_line(settings, {"/in/a.tif", "-b.tif"}),
            "queldor-batch --engine=tools --levels=4 '--output-dir=/o u' -- "
            "/in/a.tif -b.tif");
  // No images chosen: the options alone.
  EXPECT_EQ(batch_command_line(window_start_settings(), {}),
            "queldor-batch --engine=tools --levels=4");
}

// Each row makes a setting queldor-batch refuses; window_run's problem and parse_settings'
// usage_error must both be the very message parse_cli gives for the same options followed by
// "a.tif".
TEST(WindowOptions, SettingsQueldorBatchRefusesAreRefusedWithItsMessage) {
  const struct {
    const char *what;
    Change change;
  } rows[] = {
      {"tile size",
       [](WindowSettings &s) {
         direct(s);
         s.values["tile-size"] = "100";
       }},
      {"quality without a lossy codec",
       [](WindowSettings &s) {
         direct(s);
         s.values["quality"] = "50";
       }},
      {"lossless without webp",
       [](WindowSettings &s) {
         direct(s);
         s.on.insert("lossless");
       }},
      {"levels", [](WindowSettings &s) { s.values["levels"] = "many"; }},
      {"levels typed empty",
       [](WindowSettings &s) { s.values["levels"] = ""; }},
      {"prefix", [](WindowSettings &s) { s.values["prefix"] = "a/"; }},
      {"empty prefix beside the images",
       [](WindowSettings &s) { s.values["prefix"] = ""; }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const WindowSettings settings = changed(row.change);
    // The settings' options with one image after them: a whole command line, so that only the
    // settings can be what parse_cli refuses.
    Arguments given = option_arguments(settings);
    given.push_back("a.tif");
    const CliParse batch = parse_cli(given);
    // Asserted so that a row queldor-batch accepts stops here instead of comparing two empty
    // messages below.
    ASSERT_TRUE(batch.usage_error);
    const WindowRun run = window_run(settings, "/in", {"a.tif"});
    EXPECT_EQ(run.problem, batch.usage_error);
    EXPECT_EQ(parse_settings(settings).usage_error, batch.usage_error);
  }
  // With an output folder the prefix may be empty.
  WindowSettings settings = window_start_settings();
  // An empty prefix is refused when the pyramids go beside the images (the last row above), but
  // accepted once an output folder is set.
  settings.values["prefix"] = "";
  settings.values["output-dir"] = "/out";
  EXPECT_FALSE(window_run(settings, "/in", {"a.tif"}).problem);
}

// For every dialog option: a label, a making use, taken with the tools only when it belongs to
// both engines, and always taken with the direct engine.
TEST(WindowOptions, OptionsOfTheDirectEngineAloneAreNotTakenWithTheTools) {
  WindowSettings tools = window_start_settings(), direct_engine = tools;
  direct(direct_engine);
  for (const OptionSpec *option : dialog_options()) {
    SCOPED_TRACE(option->name);
    EXPECT_FALSE(option->label.empty());
    EXPECT_EQ(option->use, OptionUse::making);
    EXPECT_EQ(option_taken(tools, *option), option->engines == Engines::both);
    EXPECT_TRUE(option_taken(direct_engine, *option));
  }
}

// A blank or whitespace-only field means "auto" and surrounding space is trimmed (" 12" gives
// "12"); "-1" is no levels value. Back again, "auto" in any case gives an empty field.
TEST(WindowOptions, LevelsFieldBlankIsAuto) {
  const struct {
    const char *field;
    std::optional<std::string> value;
  } rows[] = {{"", "auto"},  {"  \t", "auto"}, {"3", "3"},
              {" 12", "12"}, {"0", "0"},       {"-1", std::nullopt}};
  for (const auto &row : rows)
    EXPECT_EQ(levels_of_field(row.field), row.value) << '"' << row.field << '"';
  EXPECT_EQ(field_of_levels("auto"), "");
  EXPECT_EQ(field_of_levels("AUTO"), "");
  EXPECT_EQ(field_of_levels("5"), "5");
}

// The line is the engine, the compression with its quality or "lossless", the tile side in px, the
// samples, the layout, the rounding, and "update" when it is on. With the tools a chosen jpeg does
// not show and the samples read rgb8; with the direct engine they read keep.
TEST(WindowOptions, FormLineNamesTheFormInEffect) {
  const struct {
    Change change;
    const char *line;
  } rows[] = {
      {nullptr, "tools: none, 256 px, rgb8, pages, floor"},
      {[](WindowSettings &s) { s.values["compression"] = "jpeg"; },
       "tools: none, 256 px, rgb8, pages, floor"},
      {direct, "direct: none, 256 px, keep, pages, floor"},
      {[](WindowSettings &s) {
         direct(s);
         s.values["compression"] = "jpeg";
         s.values["quality"] = "70";
         s.values["tile-size"] = "512";
         s.values["layout"] = "subifd";
         s.values["rounding"] = "nearest";
         s.on.insert("update");
       },
       "direct: jpeg 70, 512 px, keep, subifd, nearest, update"},
      {[](WindowSettings &s) {
         direct(s);
         s.values["compression"] = "webp";
         s.on.insert("lossless");
       },
       "direct: webp lossless, 256 px, keep, pages, floor"},
  };
  // Each row's settings come through changed, so the null row is the start settings' line.
  for (const auto &row : rows)
    EXPECT_EQ(form_line(changed(row.change)), row.line);
}

} // namespace
