// Pyramids open as one image with levels in the readers people use.

#include "pyramid/driver/batch.h"

#include "tiff_fixtures.h"

#include <gtest/gtest.h>

namespace {

// Colours each pixel from its coordinates: red is x, green is y and blue is x xor y, each cut to
// its low 8 bits, with alpha always 255. For example, pixel (300, 5) gives red 44, green 5, and
// blue 41, because 300 xor 5 is 297, and 297 cut to 8 bits is 41.
fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(x ^ y), 255};
}

// Before every test, a fresh temporary folder gets a 600 x 400 source, which is converted with two
// levels into conv_a.tif, so the readers should find 600 x 400, 300 x 200 and 150 x 100.
class Readers : public testing::Test {
protected:
  void SetUp() override {
    fixture::write_tiff(dir.file("a.tif"), {{600, 400, pattern}});
    const BatchReport report =
        fixture::run_batch_quietly(
            same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"))
            .report;
    // An ASSERT in SetUp ends the test before any reader runs on a file the batch failed to write.
    ASSERT_TRUE(report.problems.empty()) << describe(report);
  }

  // Puts the pyramid's path last on the command line, runs the command, and fails the test on a
  // non-zero exit status, showing stderr. The output is still returned for the caller's own
  // checks.
  fixture::Output read_with(std::vector<std::string> command) {
    command.push_back(pyramid);
    fixture::Output output = fixture::output_of(command);
    EXPECT_EQ(output.status, 0) << command[0] << ": " << output.err;
    return output;
  }

  fixture::TempDir dir;
  // Members are initialised in declaration order, so this relies on dir being declared above it.
  const std::string pyramid = dir.file("conv_a.tif");
};

// Looks for each line followed by a newline anywhere in the text, so the order of lines is not
// checked. A line can also match the end of a longer line.
void expect_lines(const std::string &text,
                  const std::vector<std::string> &lines) {
  for (const std::string &line : lines)
    EXPECT_NE(text.find(line + "\n"), std::string::npos)
        << "no line \"" << line << "\" in:\n"
        << text;
}

} // namespace

TEST_F(Readers, OpenSlideSeesEveryLevel) {
  expect_lines(
      read_with({"openslide-show-properties"}).out,
      {"openslide.level-count: '3'", "openslide.level[0].width: '600'",
       "openslide.level[0].height: '400'", "openslide.level[1].width: '300'",
       "openslide.level[1].height: '200'", "openslide.level[2].width: '150'",
       "openslide.level[2].height: '100'"});
}

TEST_F(Readers, GdalSeesOneImageWithOverviews) {
  const std::string info = read_with({"gdalinfo"}).out;
  expect_lines(info, {"Size is 600, 400", "  Overviews: 300x200, 150x100"});
  // Without SUBDATASET entries, GDAL has not split the directories into separate images.
  EXPECT_EQ(info.find("SUBDATASET"), std::string::npos) << info;
}

TEST_F(Readers, LibvipsReadsItPageByPage) {
  EXPECT_EQ(read_with({"vipsheader", "-f", "n-pages"}).out, "3\n");
  const char *sizes[] = {"600 400", "300 200", "150 100"};
  for (int page = 0; page < 3; ++page) {
    // sh takes "-" as $0 and the path with its [page=N] suffix as $1, so the two vipsheader calls
    // print the width and the height on separate lines.
    const auto output = fixture::output_of(
        {"sh", "-c",
         "vipsheader -f width \"$1\" && vipsheader -f height \"$1\"", "-",
         pyramid + "[page=" + std::to_string(page) + "]"});
    std::string size = output.out;
    // Turns "600\n400\n" into "600 400\n" by replacing only the first newline.
    size[size.find('\n')] = ' ';
    EXPECT_EQ(size, std::string(sizes[page]) + "\n") << "page " << page;
  }
}

// GDAL takes a directory as an overview only when it has directory 0's
// bands; levels are 8-bit RGB, so only an 8-bit RGB source shows them.
TEST(ReadersByLayout, GdalSeesTheLevelsOnlyOverAnRgbImage) {
  const struct {
    const char *what;
    fixture::Colour colour;
    bool with_alpha;
    bool overviews;
  } cases[] = {
      {"RGB", fixture::Colour::rgb, false, true},
      {"RGB with alpha", fixture::Colour::rgb, true, false},
      {"grey", fixture::Colour::grey, false, false},
      {"palette", fixture::Colour::palette, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::Page page{600, 400, pattern};
    page.colour = c.colour;
    page.with_alpha = c.with_alpha;
    fixture::write_tiff(dir.file("a.tif"), {page});
    const BatchReport report =
        fixture::run_batch_quietly(
            same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"))
            .report;
    ASSERT_TRUE(report.problems.empty()) << describe(report);
    const fixture::Output output =
        fixture::output_of({"gdalinfo", dir.file("conv_a.tif")});
    EXPECT_EQ(output.status, 0) << output.err;
    // Passes when the presence of the overview line matches the case's expectation, in either
    // direction.
    EXPECT_EQ(output.out.find("Overviews: 300x200, 150x100") !=
                  std::string::npos,
              c.overviews)
        << output.out;
  }
}
