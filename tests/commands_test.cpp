/*
 * Tests the builders that turn paths into argument lists for tiffcp, raw2tiff, tiffset and rm, and
 * the shell rendering of those lists for trace lines. Each builder returns a Command whose
 * elements hold the paths as whole arguments. Only trace_line and shell_quote add quoting. Each
 * tiffcp input carries a page suffix after a separator. directory_separator picks that separator
 * so it occurs in no input; when it is not a comma, a "-,=X" option names it before "--".
 */
#include "pyramid/tools/commands.h"
#include "pyramid/runner.h"

#include <gtest/gtest.h>

// Each case pairs one builder call with its exact argument list. Inputs gain ",0" unless
// Pages::only_one is given, TiffFormat::big adds "-8" just before "--", and BitOrder::msb_first
// adds "-f msb2lsb" after the tile sizes.
TEST(Commands, ArgumentListsForOrdinaryPaths) {
  const struct {
    const char *what;
    Command command;
    Command expected;
  } cases[] = {
      {"strip",
       strip_command("/img/a.tif", "/img/temp.tif"),
       {"tiffcp", "-c", "none", "-s", "-r", "2", "-m", "0", "--",
        "/img/a.tif,0", "/img/temp.tif"}},
      {"wrap",
       wrap_command(500, 375, "/img/temp.ipf", "/img/temp2.tif"),
       {"raw2tiff",
        "-w",
        "500",
        "-l",
        "375",
        "-b",
        "3",
        "-d",
        "byte",
        "-i",
        "pixel",
        "-p",
        "rgb",
        "-M",
        "-c",
        "none",
        "-r",
        "2",
        "--",
        "/img/temp.ipf",
        "/img/temp2.tif"}},
      {"tile",
       tile_command("/img/temp2.tif", "/img/a_1.tif"),
       {"tiffcp", "-c", "none", "-t", "-l", "256", "-w", "256", "-m", "0", "--",
        "/img/temp2.tif,0", "/img/a_1.tif"}},
      {"assemble",
       assemble_command({"/img/temp.tif", "/img/a_1.tif", "/img/a_2.tif"},
                        "/img/conv_a.tif"),
       {"tiffcp", "-c", "none", "-t", "-l", "256", "-w", "256", "-m", "0", "--",
        "/img/temp.tif,0", "/img/a_1.tif,0", "/img/a_2.tif,0",
        "/img/conv_a.tif"}},
      {"assemble, working copy alone",
       assemble_command({"/img/temp.tif"}, "/img/conv_a.tif"),
       {"tiffcp", "-c", "none", "-t", "-l", "256", "-w", "256", "-m", "0", "--",
        "/img/temp.tif,0", "/img/conv_a.tif"}},
      {"strip, as BigTIFF",
       strip_command("/img/a.tif", "/img/temp.tif", TiffFormat::big),
       {"tiffcp", "-c", "none", "-s", "-r", "2", "-m", "0", "-8", "--",
        "/img/a.tif,0", "/img/temp.tif"}},
      {"assemble, as BigTIFF",
       assemble_command({"/img/temp.tif"}, "/img/conv_a.tif", TiffFormat::big),
       {"tiffcp", "-c", "none", "-t", "-l", "256", "-w", "256", "-m", "0", "-8",
        "--", "/img/temp.tif,0", "/img/conv_a.tif"}},
      {"mark",
       mark_reduced_command("/img/temp2.tif"),
       {"tiffset", "-s", "254", "1", "/img/temp2.tif"}},
      {"orientation",
       orientation_command("/img/temp2.tif", 6),
       {"tiffset", "-s", "274", "6", "/img/temp2.tif"}},
      {"mark the full-size image",
       mark_full_size_command("/img/temp.tif"),
       {"tiffset", "-s", "254", "0", "/img/temp.tif"}},
      {"strip, a source of one page named alone",
       strip_command("/img/a.tif", "/img/temp.tif", TiffFormat::classic,
                     Pages::only_one),
       {"tiffcp", "-c", "none", "-s", "-r", "2", "-m", "0", "--", "/img/a.tif",
        "/img/temp.tif"}},
      {"tile, written with the baseline bit order",
       tile_command("/img/a.tif", "/img/temp.tif", TiffFormat::classic,
                    Pages::first, BitOrder::msb_first),
       {"tiffcp", "-c", "none", "-t", "-l", "256", "-w", "256", "-f", "msb2lsb",
        "-m", "0", "--", "/img/a.tif,0", "/img/temp.tif"}},
      // tiffcp cuts a path at its first separator even with no page number
      // after it, so a comma still needs another separator.
      {"tile, one page named alone, a comma in the path",
       tile_command("/img/a,b.tif", "/img/temp.tif", TiffFormat::classic,
                    Pages::only_one),
       {"tiffcp", "-c", "none", "-t", "-l", "256", "-w", "256", "-m", "0",
        "-,=%", "--", "/img/a,b.tif", "/img/temp.tif"}},
      {"delete",
       delete_command("/img/a_1.tif"),
       {"rm", "-f", "--", "/img/a_1.tif"}},
  };
  // The whole vectors are compared, so a missing, extra or reordered argument fails; c.what names
  // the failing case.
  for (const auto &c : cases)
    EXPECT_EQ(c.command, c.expected) << c.what;
}

// Folders holding spaces, quotes, command substitution, semicolons, a leading dash, non-ASCII
// letters or a comma must reach tiffcp as single arguments.
TEST(Commands, HostilePathsStayWholeArguments) {
  const struct {
    const char *folder;
    const char *trace; // the strip command's trace line
  } cases[] = {
      {"/my images", "tiffcp -c none -s -r 2 -m 0 -- '/my images/a.tif,0' "
                     "'/my images/temp.tif'"},
      {"/it's", "tiffcp -c none -s -r 2 -m 0 -- '/it'\\''s/a.tif,0' "
                "'/it'\\''s/temp.tif'"},
      {"/$(x)", "tiffcp -c none -s -r 2 -m 0 -- '/$(x)/a.tif,0' "
                "'/$(x)/temp.tif'"},
      {"/a;b", "tiffcp -c none -s -r 2 -m 0 -- '/a;b/a.tif,0' "
               "'/a;b/temp.tif'"},
      {"/-x", "tiffcp -c none -s -r 2 -m 0 -- /-x/a.tif,0 /-x/temp.tif"},
      {"/Zdjęcia", "tiffcp -c none -s -r 2 -m 0 -- '/Zdjęcia/a.tif,0' "
                   "'/Zdjęcia/temp.tif'"},
      {"/Photos, 2023",
       "tiffcp -c none -s -r 2 -m 0 -,=% -- '/Photos, 2023/a.tif%0' "
       "'/Photos, 2023/temp.tif'"},
  };
  // In the comma case the separator moves to '%', so the input becomes "/Photos, 2023/a.tif%0" and
  // "-,=%" is added.
  for (const auto &c : cases) {
    const std::string folder = c.folder;
    const Command strip =
        strip_command(folder + "/a.tif", folder + "/temp.tif");
    // The Command keeps the raw path; quoting appears only in the trace text checked next.
    EXPECT_EQ(strip.back(), folder + "/temp.tif") << c.folder;
    // "/-x" is left bare in the trace because "--" already ends tiffcp's options, and its
    // characters need no shell quoting.
    EXPECT_EQ(trace_line(strip), c.trace) << c.folder;
  }
}

// The shown cases give the order of choice: ',' first, then '%', then '#', and '\x01' when every
// printable candidate appears in some input.
TEST(Commands, SeparatorOccursInNoInput) {
  const struct {
    std::vector<std::string> inputs;
    char expected;
  } cases[] = {
      {{"/img/a.tif"}, ','},
      {{"/img/a,1.tif"}, '%'},
      {{"/img/a,1.tif", "/img/5%.tif"}, '#'},
      {{"/a,%#@+=:;!~^_/x.tif"}, '\x01'},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(directory_separator(c.inputs), c.expected) << c.inputs[0];
    // The inputs sit just before the output. With two inputs and n arguments, they are at n-3 and
    // n-2, each with the separator and page 0 appended.
    const Command assemble = assemble_command(c.inputs, "/out,put.tif");
    // The separator names no character of the paths, and the output is left
    // as it is: tiffcp does not split it.
    for (size_t i = 0; i < c.inputs.size(); ++i)
      EXPECT_EQ(assemble[assemble.size() - 1 - c.inputs.size() + i],
                c.inputs[i] + c.expected + "0");
    // The output path keeps its comma and gets no suffix.
    EXPECT_EQ(assemble.back(), "/out,put.tif");
  }
}

// Bare words of letters, digits, '-', '_', '.', '/' and ',' stay as they are. Anything else,
// including the empty string, goes inside single quotes, where '$', '`', '*', '~', backslash and
// newline lose their shell meaning. An embedded quote becomes '\''.
TEST(Commands, ShellQuoting) {
  const struct {
    const char *argument;
    const char *quoted;
  } cases[] = {
      {"plain-name_1.tif", "plain-name_1.tif"},
      {"/a/b,0", "/a/b,0"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"`x`", "'`x`'"},
      {"*.tif", "'*.tif'"},
      {"a\\b", "'a\\b'"},
      {"line\nend", "'line\nend'"},
      {"~user", "'~user'"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(shell_quote(c.argument), c.quoted) << c.argument;
}
