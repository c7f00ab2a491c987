// queldor-batch --update: a pyramid is made again unless it is there, newer
// than its image, and of the form the run would make, read from the file.
#include "pyramid/runner.h"
#include "pyramid/driver/up_to_date.h"

#include "tiff_fixtures.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Channels vary with position so the levels are not flat; alpha is always opaque.
fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5),
          static_cast<std::uint8_t>(x + y), 255};
}

// Sets the file's modification time this many seconds before now.
void set_age(const std::string &path, int seconds) {
  // Access and modification times are both set to the same moment. Images are aged one hour, so
  // pyramids made afterwards are newer; a file aged two hours is older than an image aged one.
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The stat result is not checked, so a missing file leaves the zeroed time.
timespec mtime_of(const std::string &path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mtim;
}

// Compares to the nanosecond, so a rewrite within the same second still shows.
bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Takes the options by copy and appends to the copy, so a row's lists stay as written.
std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string> &more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

} // namespace

// Each row makes a pyramid with the first options, may change the folder, then runs again with
// --update and the second options. A pyramid made again must be printed on standard output, get a
// new modification time and carry a reason on standard error. One that is kept leaves standard
// output empty and produces only the summary line. With no -p, the pyramid is conv_a.tif.
TEST(Update, MakesAgainOnlyWhatIsNotAsTheRunWouldMakeIt) {
  using Change = std::function<void(const fixture::TempDir &)>;
  const Change none = [](const fixture::TempDir &) {};
  const struct {
    const char *what;
    std::vector<std::string> first, second; // without --update
    Change change;
    bool made_again;
    const char *note; // on standard error; "" for none
    fixture::Colour colour = fixture::Colour::rgb;
  } rows[] = {
      {"up to date", {"-l", "2"}, {"-l", "2"}, none, false, ""},
      {"levels auto", {"-l", "auto"}, {"-l", "auto"}, none, false, ""},
      {"made by the tools, asked of the direct engine",
       {"-e", "tools", "-l", "2"}, {"-l", "2"}, none, false, ""},
      {"older than its image", {"-l", "2"}, {"-l", "2"},
       [](const fixture::TempDir &dir) {
         // At 7200 s against the image's 3600 s, the pyramid is now an hour older than its image.
         set_age(dir.file("conv_a.tif"), 7200);
       },
       true, "is not newer than the image"},
      {"truncated", {"-l", "2"}, {"-l", "2"},
       [](const fixture::TempDir &dir) {
         // A 600 x 300 RGB image holds 540000 bytes of samples, so cutting the file to 300000
         // bytes leaves some of directory 0's tiles past its end.
         ASSERT_EQ(truncate(dir.file("conv_a.tif").c_str(), 300000), 0);
       },
       true, "directory 0 has tile"},
      {"another compression", {"-l", "2"}, {"-l", "2", "--compression", "lzw"},
       none, true,
       "directory 0 is not lzw-compressed"},
      {"compressed, asked uncompressed",
       {"-l", "2", "--compression", "deflate"}, {"-l", "2"}, none, true,
       "directory 0 is compressed"},
      {"another level count", {"-l", "2"}, {"-l", "3"}, none, true,
       "holds 3 of its 4 directories"},
      {"fewer levels", {"-l", "3"}, {"-l", "1"}, none, true,
       "holds more than the 2 directories it should"},
      {"another tile size", {"-l", "2"}, {"-l", "2", "--tile-size", "128"},
       none, true, "directory 0 is not in 128 x 128"},
      {"an image of other samples since",
       {"-l", "2"}, {"-l", "2"},
       [](const fixture::TempDir &dir) {
         // Aged 7200 s, the new grey image is older than the pyramid, so only its changed samples
         // (1 instead of 3) can call for making the pyramid again.
         fixture::Page grey{600, 300, pattern};
         grey.colour = fixture::Colour::grey;
         fixture::write_tiff(dir.file("a.tif"), {grey});
         set_age(dir.file("a.tif"), 7200);
       },
       true,
       "holds 3 samples of 8 bits in directory 0, not 1 sample of 8 bits"},
      {"levels in 8-bit RGB, asked to keep the image's samples",
       {"-l", "2", "--samples", "rgb8"}, {"-l", "2"}, none, true,
       "holds 3 samples of 8 bits in directory 1, not 1 sample of 8 bits",
       fixture::Colour::grey},
      {"levels that keep the image's samples, asked for 8-bit RGB",
       {"-l", "2"}, {"-l", "2", "--samples", "rgb8"}, none, true,
       "directory 1 holds 1 samples of 8 bits, not 8-bit RGB",
       fixture::Colour::grey},
      {"levels in pages, asked for SubIFDs", {"-l", "2"},
       {"-l", "2", "--layout", "subifd"}, none, true,
       "holds more than the 1 directories it should"},
      {"levels in SubIFDs, asked for both", {"-l", "2", "--layout", "subifd"},
       {"-l", "2", "--layout", "both"}, none, true, "holds 1 of its 3"},
      {"levels by mode, asked for the mean", {"-l", "2", "--reduce", "mode"},
       {"-l", "2"}, none, true, "directory 1 is reduced by mode, not by mean",
       fixture::Colour::palette},
      {"levels by the mean, asked for nearest", {"-l", "2"},
       {"-l", "2", "--reduce", "nearest"}, none, true,
       "directory 1 is reduced by mean, not by nearest"},
      {"SubIFD levels by min, asked for max",
       {"-l", "2", "--reduce", "min", "--layout", "subifd"},
       {"-l", "2", "--reduce", "max", "--layout", "subifd"}, none, true,
       "SubIFD 1 is reduced by min, not by max"},
      {"SubIFDs up to date", {"-l", "2", "--layout", "subifd"},
       {"-l", "2", "--layout", "subifd"}, none, false, "",
       fixture::Colour::grey},
  };
  // Every row starts from a fresh folder and an image one hour old, so the first run's pyramid is
  // newer than its image.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    fixture::Page page{600, 300, pattern};
    page.colour = row.colour;
    fixture::write_tiff(dir.file("a.tif"), {page});
    set_age(dir.file("a.tif"), 3600);
    const fixture::Output first = fixture::run_queldor_batch(with(row.first, {"a.tif"}),
                                              dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    row.change(dir);
    const timespec before = mtime_of(dir.file("conv_a.tif"));
    const fixture::Output second = fixture::run_queldor_batch(
        with(row.second, {"--update", "a.tif"}), dir.path());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, row.made_again ? "conv_a.tif\n" : "");
    // The modification time tells a real rewrite apart from a run that only printed the name.
    EXPECT_EQ(!same_time(mtime_of(dir.file("conv_a.tif")), before),
              row.made_again);
    if (row.made_again) {
      EXPECT_NE(second.err.find("queldor-batch: a.tif: its pyramid conv_a.tif " +
                                std::string(row.note)),
                std::string::npos)
          << second.err;
      EXPECT_NE(second.err.find("; it is made again\n"), std::string::npos)
          << second.err;
      EXPECT_EQ(second.err.find("up to date"), std::string::npos) << second.err;
    } else {
      // When nothing is made again, standard error must hold only the singular summary for the one
      // image.
      EXPECT_EQ(second.err,
                "queldor-batch: 1 of 1 image was up to date, not made "
                "again\n");
    }
    // Neither run may leave any other file in the folder.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
  }
}

// The check agrees with what each engine makes of every kind of source, in
// every form: a second run with --update makes nothing. Guards against the
// check and an engine drifting apart (level_samples() against the direct
// engine's own layout).
TEST(Update, EveryEnginesPyramidIsUpToDateForTheSameRun) {
  // The five sources share one folder. Each row's first run, made without --update, rewrites the
  // p_ pyramids it lists, so no row relies on another's output.
  fixture::TempDir dir;
  // rgba keeps the default of two rows per strip, given by position before with_alpha; lsb differs
  // from rgb only in its bit fill order.
  fixture::Page grey{300, 200, pattern}, palette{300, 200, pattern},
      rgba{300, 200, pattern, 2, true}, lsb{300, 200, pattern};
  grey.colour = fixture::Colour::grey;
  palette.colour = fixture::Colour::palette;
  lsb.fill_order = 2;
  const std::vector<std::pair<std::string, fixture::Page>> sources = {
      {"rgb.tif", {300, 200, pattern}}, {"grey.tif", grey},
      {"palette.tif", palette},         {"rgba.tif", rgba},
      {"lsb.tif", lsb}};
  for (const auto &[name, page] : sources) {
    fixture::write_tiff(dir.file(name), {page});
    set_age(dir.file(name), 3600);
  }
  // Rows list only the sources each option set is given: JPEG takes RGB and grey, lossless WebP
  // takes RGB and RGBA, and the zstd row leaves out lsb.tif.
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> images;
  } rows[] = {
      {{"-e", "tools"}, {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif", "lsb.tif"}},
      {{}, {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif", "lsb.tif"}},
      {{"--compression", "zstd", "--tile-size", "64"},
       {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif"}},
      {{"--compression", "jpeg"}, {"rgb.tif", "grey.tif"}},
      {{"--compression", "webp", "--lossless"}, {"rgb.tif", "rgba.tif"}},
      {{"--samples", "rgb8", "--layout", "both"},
       {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif", "lsb.tif"}},
      {{"--layout", "subifd", "--compression", "deflate"},
       {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif", "lsb.tif"}},
      {{"--reduce", "mode", "--layout", "both"},
       {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif", "lsb.tif"}},
      {{"--reduce", "median", "--samples", "rgb8"},
       {"rgb.tif", "grey.tif", "palette.tif", "rgba.tif", "lsb.tif"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(trace_line(row.options));
    // Every row gets -l auto and the p_ prefix, with the images last. The second run only puts
    // --update in front, so both runs otherwise read the same options.
    const std::vector<std::string> options =
        with(with(row.options, {"-l", "auto", "-p", "p_"}), row.images);
    const fixture::Output first = fixture::run_queldor_batch(options, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    const fixture::Output second =
        fixture::run_queldor_batch(with({"--update"}, options), dir.path());
    EXPECT_EQ(second.status, 0) << second.err;
    // Every listed image must be counted as up to date. The wording is plural because every row
    // lists at least two images.
    EXPECT_EQ(second.err, "queldor-batch: " + std::to_string(row.images.size()) +
                              " of " + std::to_string(row.images.size()) +
                              " images were up to date, not made again\n");
    // No pyramid name may be printed, since printing one means it was made again.
    for (const std::string &image : row.images)
      EXPECT_EQ(second.out.find("p_" + image), std::string::npos) << image;
  }
}
