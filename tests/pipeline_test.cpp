// The whole run with the real tools, on small images made here; each
// pyramid is read back with libtiff and, page by page, with libvips.

#include "pyramid/driver/batch.h"

#include "tiff_fixtures.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <tiffio.h>
#include <unistd.h>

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

// One directory of a tiled 8-bit RGB file, tile by tile, as stored: row 0
// and column 0 are the first stored ones, whatever the Orientation tag says.
std::vector<std::uint8_t> stored_rgb(const std::string &path, int directory) {
  std::vector<std::uint8_t> rgb;
  TIFF *tif = TIFFOpen(path.c_str(), "r");
  if (!tif || !TIFFSetDirectory(tif, tdir_t(directory))) {
    ADD_FAILURE() << path << ": no directory " << directory;
    if (tif)
      TIFFClose(tif);
    return rgb;
  }
  std::uint32_t w = 0, h = 0, tw = 0, th = 0;
  std::uint16_t samples = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  EXPECT_EQ(samples, 3);
  rgb.resize(std::size_t(w) * h * 3);
  std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tif)));
  for (std::uint32_t ty = 0; ty < h; ty += th)
    for (std::uint32_t tx = 0; tx < w; tx += tw) {
      const ttile_t t = TIFFComputeTile(tif, tx, ty, 0, 0);
      EXPECT_GT(TIFFReadEncodedTile(tif, t, tile.data(), tmsize_t(tile.size())),
                0);
      for (std::uint32_t y = ty; y < std::min(h, ty + th); ++y)
        for (std::uint32_t x = tx; x < std::min(w, tx + tw); ++x)
          for (int c = 0; c < 3; ++c)
            rgb[(std::size_t(y) * w + x) * 3 + c] =
                tile[(std::size_t(y - ty) * tw + (x - tx)) * 3 + c];
    }
  TIFFClose(tif);
  return rgb;
}

// A tag of every directory of a TIFF, with libtiff's default when absent.
template <typename T>
std::vector<T> tag_of_each_directory(const std::string &path, ttag_t tag) {
  std::vector<T> values;
  TIFF *tif = TIFFOpen(path.c_str(), "r");
  if (!tif)
    return values;
  do {
    T value{};
    TIFFGetFieldDefaulted(tif, tag, &value);
    values.push_back(value);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return values;
}

void set_tag(const std::string &path, int tag, int value) {
  const RunOutcome outcome = run_command(
      {"tiffset", "-s", std::to_string(tag), std::to_string(value), path});
  ASSERT_TRUE(outcome.succeeded()) << outcome.describe();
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
  EXPECT_EQ(report.problems[1].reason, "not a TIFF file: it looks like text");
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

// Regression: levels were mirrored against directory 0 for orientations
// that put column 0 on the right, and carried no Orientation tag.
TEST(Pipeline, LevelsFollowTheStoredRasterAndCarryItsOrientation) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {{37, 23, pattern}});
    set_tag(dir.file("a.tif"), TIFFTAG_ORIENTATION, orientation);
    const BatchReport report = run(3, dir.path(), {"a.tif"});
    ASSERT_TRUE(report.problems.empty()) << describe(report);
    const std::string pyramid = dir.file("conv_a.tif");
    std::uint32_t w = 37, h = 23;
    std::vector<std::uint8_t> expected = pattern_rgb(w, h);
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE("directory " + std::to_string(level));
      EXPECT_EQ(stored_rgb(pyramid, level), expected);
      expected = halve(expected, w, h);
      w /= 2;
      h /= 2;
    }
    EXPECT_EQ(
        tag_of_each_directory<std::uint16_t>(pyramid, TIFFTAG_ORIENTATION),
        std::vector<std::uint16_t>(4, std::uint16_t(orientation)));
  }
}

// Regression: levels were stored with FillOrder 2 (raw2tiff's default), and
// libtiff then failed to read a level of a grey or palette pyramid through
// the handle it had read directory 0 with.
TEST(Pipeline, EveryDirectoryHasFillOrder1AndOneHandleReadsThemAll) {
  const auto grey_page = [](std::uint16_t fill_order) {
    fixture::Page page{300, 270, pattern};
    page.colour = fixture::Colour::grey;
    page.fill_order = fill_order;
    return page;
  };
  fixture::Page palette{300, 270, pattern};
  palette.colour = fixture::Colour::palette;
  fixture::Page rgb_lsb_first{300, 270, pattern};
  rgb_lsb_first.fill_order = 2;
  const struct {
    const char *what;
    fixture::Page page;
  } cases[] = {
      {"grey", grey_page(1)},
      {"palette", palette},
      {"RGB", {300, 270, pattern}},
      {"grey, least significant bit first", grey_page(2)},
      {"RGB, least significant bit first", rgb_lsb_first},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {c.page});
    const BatchReport report = run(2, dir.path(), {"a.tif"});
    ASSERT_TRUE(report.problems.empty()) << describe(report);
    const std::string pyramid = dir.file("conv_a.tif");
    EXPECT_EQ(tag_of_each_directory<std::uint16_t>(pyramid, TIFFTAG_FILLORDER),
              std::vector<std::uint16_t>(3, FILLORDER_MSB2LSB));
    // The pixels, bit order undone, are the source's.
    expect_pyramid(pyramid, 300, 270, fixture::read_rgb(dir.file("a.tif"), 0),
                   2);

    TIFF *tif = TIFFOpen(pyramid.c_str(), "r");
    ASSERT_TRUE(tif);
    for (int directory = 0; directory <= 2; ++directory) {
      SCOPED_TRACE("directory " + std::to_string(directory));
      ASSERT_TRUE(TIFFSetDirectory(tif, tdir_t(directory)));
      std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tif)));
      for (ttile_t t = 0; t < TIFFNumberOfTiles(tif); ++t)
        EXPECT_EQ(TIFFReadEncodedTile(tif, t, tile.data(), -1),
                  tmsize_t(tile.size()))
            << "tile " << t;
    }
    TIFFClose(tif);
  }
}

// Regression: directory 0 kept the mark of the source's first page.
TEST(Pipeline, DirectoryZeroIsMarkedAsTheFullSizeImage) {
  for (const int subfile_type : {0, 1, 2, 3}) {
    SCOPED_TRACE("NewSubfileType " + std::to_string(subfile_type));
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("a.tif"), {{20, 12, pattern}});
    set_tag(dir.file("a.tif"), TIFFTAG_SUBFILETYPE, subfile_type);
    const BatchReport report = run(2, dir.path(), {"a.tif"});
    ASSERT_TRUE(report.problems.empty()) << describe(report);
    EXPECT_EQ(tag_of_each_directory<std::uint32_t>(dir.file("conv_a.tif"),
                                                   TIFFTAG_SUBFILETYPE),
              (std::vector<std::uint32_t>{0, 1, 1}));
    expect_pyramid(dir.file("conv_a.tif"), 20, 12, pattern_rgb(20, 12), 2);
  }
}

namespace {

// Should a run open a FIFO, it would wait for a writer for ever: after a
// while this becomes that writer and closes at once, so the run gets an
// empty file and the test fails instead of hanging.
class FifoWatchdog {
public:
  explicit FifoWatchdog(std::string fifo)
      : fifo_(std::move(fifo)), thread_([this] { watch(); }) {}
  ~FifoWatchdog() {
    done_ = true;
    thread_.join();
  }
  FifoWatchdog(const FifoWatchdog &) = delete;
  FifoWatchdog &operator=(const FifoWatchdog &) = delete;

  bool had_to_step_in() const { return stepped_in_; }

private:
  void watch() {
    const auto give_up_waiting =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < give_up_waiting)
        continue;
      // Opening to write without blocking works only while a reader waits.
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        stepped_in_ = true;
        ::close(fd);
      }
    }
  }

  std::string fifo_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stepped_in_{false};
  std::thread thread_;
};

} // namespace

// Regression: a FIFO named like an image hung the run; a folder so named
// got "Cannot read TIFF header".
TEST(Pipeline, AnImageThatIsNotARegularFileIsRefusedWithoutAHang) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("b.tif"), {{9, 9, pattern}});
  ASSERT_EQ(mkfifo(dir.file("f.tif").c_str(), 0666), 0);
  std::filesystem::create_directory(dir.file("d.tif"));
  const FifoWatchdog watchdog(dir.file("f.tif"));
  const BatchReport report = run(2, dir.path(), {"f.tif", "d.tif", "b.tif"});
  EXPECT_FALSE(watchdog.had_to_step_in()) << "the FIFO was opened";
  ASSERT_EQ(report.problems.size(), 2u) << describe(report);
  EXPECT_EQ(report.problems[0].reason, "not a regular file");
  EXPECT_EQ(report.problems[1].reason, "not a regular file");
  EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_b.tif")});
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"b.tif", "conv_b.tif",
                                                   "d.tif", "f.tif"}));
}

// Regression: the tools wrote through a pyramid name that was a link.
TEST(Pipeline, APyramidNameThatIsALinkIsLeftAloneWithItsTarget) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{9, 9, pattern}});
  fixture::write_tiff(dir.file("b.tif"), {{5, 5, pattern}});
  const std::string b = fixture::read_bytes(dir.file("b.tif"));
  std::filesystem::create_symlink("b.tif", dir.file("conv_a.tif"));
  const BatchReport report = run(2, dir.path(), {"a.tif"});
  ASSERT_EQ(report.problems.size(), 1u) << describe(report);
  EXPECT_EQ(report.problems[0].reason,
            "its pyramid file " + dir.file("conv_a.tif") +
                " is a link to b.tif; the run would overwrite b.tif");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("conv_a.tif")));
  EXPECT_EQ(std::filesystem::read_symlink(dir.file("conv_a.tif")), "b.tif");
  EXPECT_EQ(fixture::read_bytes(dir.file("b.tif")), b);
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"a.tif", "b.tif", "conv_a.tif"}));
}

namespace {

// Gives the last tag of the file's first directory, a classic little-endian
// TIFF, a number libtiff does not know, so that every reader warns about it.
void make_last_tag_unknown(const std::string &path) {
  std::string file = fixture::read_bytes(path);
  ASSERT_EQ(file.compare(0, 4, std::string("II*\0", 4)), 0);
  const auto get = [&file](std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
      v = v << 8 | std::uint8_t(file[at + i]);
    return v;
  };
  const std::uint32_t directory = get(4, 4);
  const std::uint32_t entries = get(directory, 2);
  const std::size_t last = directory + 2 + 12 * (entries - 1);
  ASSERT_EQ(get(last, 2), std::uint32_t(TIFFTAG_PLANARCONFIG));
  file[last] = char(0xE8); // 65000
  file[last + 1] = char(0xFD);
  fixture::write_bytes(path, file);
}

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++count;
  return count;
}

} // namespace

// Regression: every warning about the source showed twice for each command
// that read it, as tiffcp reads a page chosen with ",0" a second time.
TEST(Pipeline, EachWarningAboutTheSourceShowsOncePerCommandThatReadsIt) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{20, 12, pattern}});
  make_last_tag_unknown(dir.file("a.tif"));
  testing::internal::CaptureStderr();
  const BatchReport report = run(2, dir.path(), {"a.tif"});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report.problems.empty()) << describe(report);
  // The strip copy of level 1 and the tiling of the full-size image read the
  // source; the files made from it hold no such tag.
  EXPECT_EQ(occurrences(err, "Unknown field with tag 65000"), 2u) << err;
  expect_pyramid(dir.file("conv_a.tif"), 20, 12, pattern_rgb(20, 12), 2);
}

// Regression: a name too long for the file system was found only by a tool
// at level 1, and the removal of the file never made gave a false note.
TEST(Pipeline, ANameTooLongForTheFileSystemIsRefusedBeforeAnyWork) {
  const std::string n248(248, 'n'), n250(250, 'n');
  const struct {
    const char *what;
    std::string name; // the image's, with ".tif"
    std::string prefix;
    std::string reason; // "{d}" the folder
  } cases[] = {
      {"the pyramid's name, 257 characters", n248 + ".tif", "conv_",
       "its pyramid file {d}/conv_" + n248 +
           ".tif cannot be made: File name too long"},
      // A level image's name is 2 characters longer than the image's.
      {"a level image's name, 256 characters", n250 + ".tif", "x",
       "cannot make {d}/" + n250 + "_1.tif: File name too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::write_tiff(dir.file(c.name), {{9, 9, pattern}});
    const fixture::BatchOutcome outcome = fixture::run_batch_quietly(
        same_folder_batch(2, dir.path(), {c.name}, c.prefix));
    ASSERT_EQ(outcome.report.problems.size(), 1u);
    std::string reason = c.reason;
    reason.replace(reason.find("{d}"), 3, dir.path());
    EXPECT_EQ(outcome.report.problems[0].reason, reason);
    EXPECT_TRUE(outcome.report.notes.empty()) << describe(outcome.report);
    EXPECT_EQ(outcome.trace, "\nkoniec\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{c.name});
  }
}
