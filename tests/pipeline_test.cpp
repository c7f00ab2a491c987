// The whole run with the real tools, on small images made here; each
// pyramid is read back with libtiff and, page by page, with libvips.

#include "pyramid/batch.h"

#include "tiff_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>

namespace {

// Every pixel differs from its neighbours in each channel, so a swapped row,
// column or channel shows.
fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 7 + y * 3),
          static_cast<std::uint8_t>(x * 5 + y * 11 + 40),
          static_cast<std::uint8_t>(x * x + y * 13 + 90), 255};
}

// The level arithmetic: each channel is the sum of its four samples, each
// divided by 4 and rounded down.
std::vector<std::uint8_t> halve(const std::vector<std::uint8_t> &rgb,
                                std::uint32_t w, std::uint32_t h) {
  const std::uint32_t lw = w / 2, lh = h / 2;
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < lh; ++y)
    for (std::uint32_t x = 0; x < lw; ++x)
      for (int c = 0; c < 3; ++c) {
        auto at = [&](std::uint32_t px, std::uint32_t py) {
          return rgb[(std::size_t(py) * w + px) * 3 + c] >> 2;
        };
        out.push_back(static_cast<std::uint8_t>(
            at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
            at(2 * x + 1, 2 * y + 1)));
      }
  return out;
}

std::vector<std::uint8_t> pattern_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto p = pattern(x, y);
      rgb.insert(rgb.end(), {p.r, p.g, p.b});
    }
  return rgb;
}

struct Directory {
  std::uint32_t width = 0, height = 0, tile_width = 0, tile_length = 0;
  std::uint16_t compression = 0;
  bool tiled = false;
};

std::vector<Directory> directories(const std::string &path) {
  std::vector<Directory> dirs;
  TIFF *tif = TIFFOpen(path.c_str(), "r");
  if (!tif)
    return dirs;
  do {
    Directory d;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &d.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &d.tile_length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d.compression);
    d.tiled = TIFFIsTiled(tif);
    dirs.push_back(d);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return dirs;
}

// Checks the pyramid's structure and every level's pixels against the
// source's first page.
void expect_pyramid(const std::string &path, std::uint32_t w, std::uint32_t h,
                    std::vector<std::uint8_t> pixels, int levels) {
  SCOPED_TRACE(path);
  const auto dirs = directories(path);
  ASSERT_EQ(dirs.size(), std::size_t(levels) + 1);
  for (int level = 0; level <= levels; ++level) {
    SCOPED_TRACE("directory " + std::to_string(level));
    const Directory &d = dirs[level];
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_TRUE(d.tiled);
    EXPECT_EQ(d.tile_width, 256u);
    EXPECT_EQ(d.tile_length, 256u);
    EXPECT_EQ(d.compression, COMPRESSION_NONE);
    EXPECT_EQ(fixture::read_rgb(path, level), pixels);
    pixels = halve(pixels, w, h);
    w /= 2;
    h /= 2;
  }
}

BatchReport run(int levels, const std::string &folder,
                std::vector<std::string> names,
                const std::string &prefix = "conv_") {
  const fixture::BatchOutcome outcome = fixture::run_batch_quietly(
      same_folder_batch(levels, folder, names, prefix));
  EXPECT_NE(outcome.trace.find("\nkoniec\n"), std::string::npos)
      << outcome.trace;
  return outcome.report;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { setenv(name_, old_.c_str(), 1); }

private:
  const char *name_;
  std::string old_;
};

} // namespace

TEST(Pipeline, PyramidHoldsEveryLevelTiledAndExact) {
  const struct {
    std::uint32_t width, height;
    int levels_asked, levels_made;
  } cases[] = {
      {37, 23, 4, 4},   // odd sizes drop a column and a row at each level
      {300, 260, 2, 2}, // more than one tile
      {3, 3, 4, 1},     // the image holds one level only
      {8, 8, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {{c.width, c.height, pattern}});
    const std::string source = fixture::read_bytes(dir.file("a.tif"));
    const BatchReport report = run(c.levels_asked, dir.path(), {"a.tif"});
    EXPECT_TRUE(report.problems.empty()) << describe(report);
    EXPECT_EQ(report.notes.size(), c.levels_made < c.levels_asked ? 1u : 0u);
    expect_pyramid(dir.file("conv_a.tif"), c.width, c.height,
                   pattern_rgb(c.width, c.height), c.levels_made);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
    EXPECT_EQ(fixture::read_bytes(dir.file("a.tif")), source);
  }
}

TEST(Pipeline, AnIndependentReaderSeesTheSameLevels) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{37, 23, pattern}});
  run(2, dir.path(), {"a.tif"});
  const std::string pyramid = dir.file("conv_a.tif");
  std::uint32_t w = 37, h = 23;
  for (int page = 0; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::string raw = dir.file("page.raw");
    const RunOutcome outcome =
        run_command({"vips", "rawsave",
                     pyramid + "[page=" + std::to_string(page) + "]", raw});
    ASSERT_TRUE(outcome.succeeded()) << outcome.describe();
    const std::string bytes = fixture::read_bytes(raw);
    const auto expected = fixture::read_rgb(pyramid, page);
    EXPECT_EQ(bytes.size(), std::size_t(w) * h * 3);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
    std::filesystem::remove(raw);
    w /= 2;
    h /= 2;
  }
}

TEST(Pipeline, NamesWithCharactersThatMeanSomethingToAShell) {
  const struct {
    const char *folder;
    const char *name;
  } cases[] = {
      {"my images", "a b.tif"},
      {"Photos, 2023", "x,1.tif"},
      {"it's \"quoted\"", "'q'.tif"},
      {"$HOME;ls", "$(touch x);y.tif"},
      {"-dash", "-a.tif"},
      {"Zdjęcia", "zażółć.tif"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    fixture::TempDir dir(c.folder);
    fixture::write_tiff(dir.file(c.name), {{10, 6, pattern}});
    const BatchReport report = run(1, dir.path(), {c.name});
    EXPECT_TRUE(report.problems.empty()) << describe(report);
    expect_pyramid(dir.file(std::string("conv_") + c.name), 10, 6,
                   pattern_rgb(10, 6), 1);
    EXPECT_EQ(dir.names().size(), 2u);
  }
}

// Regression: every page of a multi-page source went into the pyramid
// before level 1.
TEST(Pipeline, OnlyTheSourcesFirstPageIsUsed) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"),
                      {{12, 10, pattern}, fixture::uniform(6, 5, {9, 9, 9})});
  const BatchReport report = run(2, dir.path(), {"a.tif"});
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  expect_pyramid(dir.file("conv_a.tif"), 12, 10, pattern_rgb(12, 10), 2);
}

TEST(Pipeline, BadImagesAreReportedAndTheOthersMade) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{9, 9, pattern}});
  fixture::write_tiff(dir.file("d.tif"), {{9, 9, pattern}});
  fixture::write_tiff(dir.file("whole.tif"), {{64, 64, pattern}});
  const std::string whole = fixture::read_bytes(dir.file("whole.tif"));
  fixture::write_bytes(dir.file("b.tif"), whole.substr(0, whole.size() / 2));
  fixture::write_bytes(dir.file("c.tif"), "not an image at all");
  std::filesystem::remove(dir.file("whole.tif"));

  const BatchReport report =
      run(2, dir.path(), {"a.tif", "b.tif", "c.tif", "d.tif"});
  EXPECT_EQ(report.made, (std::vector<std::string>{dir.file("conv_a.tif"),
                                                   dir.file("conv_d.tif")}));
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_EQ(report.problems[0].image, dir.file("b.tif"));
  EXPECT_EQ(report.problems[1].image, dir.file("c.tif"));
  // libtiff's own words, after ours.
  EXPECT_EQ(report.problems[0].reason.rfind(
                "cannot be read: Can not read TIFF directory count", 0),
            0u)
      << report.problems[0].reason;
  EXPECT_EQ(report.problems[1].reason,
            "cannot be read: Not a TIFF or MDI file, bad magic number 28526 "
            "(0x6f6e)");
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"a.tif", "b.tif", "c.tif", "conv_a.tif",
                                      "conv_d.tif", "d.tif"}));
  expect_pyramid(dir.file("conv_d.tif"), 9, 9, pattern_rgb(9, 9), 2);
}

TEST(Pipeline, AMissingToolIsReported) {
  fixture::TempDir dir;
  fixture::TempDir tools;
  for (const char *tool : {"raw2tiff", "rm"})
    std::filesystem::create_symlink("/usr/bin/" + std::string(tool),
                                    tools.file(tool));
  fixture::write_tiff(dir.file("a.tif"), {{9, 9, pattern}});
  BatchReport report;
  {
    ScopedEnv path("PATH", tools.path());
    report = run(2, dir.path(), {"a.tif"});
  }
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].reason,
            "level 1, rewriting " + dir.file("a.tif") +
                " in strips: tiffcp could not be started: No such file or "
                "directory");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.tif"});
}

TEST(Pipeline, AWriteThatFailsMidwayLeavesNoPartialPyramid) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{600, 600, pattern}});
  const std::string source = fixture::read_bytes(dir.file("a.tif"));
  // Room for the levels and the tiled copy, not for the pyramid.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = 2300 * 1000;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limited);
  const BatchReport report = run(2, dir.path(), {"a.tif"});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_EQ(report.problems.size(), 1u) << describe(report);
  EXPECT_NE(report.problems[0].reason.find("assembling"), std::string::npos)
      << report.problems[0].reason;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.tif"});
  EXPECT_EQ(fixture::read_bytes(dir.file("a.tif")), source);
}
