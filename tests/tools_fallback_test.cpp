// The window's tools run hands the direct engine, in the source's own
// samples, every image the tools would make poorer: levels of other
// samples than directory 0's, tags left out, or no pyramid at all.

// First: the X headers that the window's headers bring in define macros
// (None, Bool, Status) that would break it.
#include <gtest/gtest.h>

#include "app/window/EndWindow.h"
#include "app/window/PyramidWindow.h"
#include "pyramid/driver/batch.h"
#include "pyramid/driver/tools_or_direct.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"

#include <FL/Fl.H>
#include <FL/fl_ask.H>
#include <tuple>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Marks an image handed to the direct engine. Tests look for it right after the image's full path,
// both in the trace (after "# ") and in the report's description.
const char made_directly[] = ": made by the direct engine, not the tools: ";

// What tells one directory's samples from another's.
using Layout = std::tuple<std::uint16_t /*bits*/, std::uint16_t /*samples*/,
                          std::uint16_t /*format*/,
                          std::uint16_t /*photometric*/>;

// Records each directory's layout in file order, stepping with TIFFReadDirectory until it fails;
// an unreadable file gives an empty list. Bits, samples and format fall back to libtiff's defaults
// when absent, so a file that omits them compares equal to one that writes the defaults.
// Photometric has no default and stays 0 when missing.
std::vector<Layout> directory_layouts(const std::string &path) {
  std::vector<Layout> found;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif)
    return found;
  do {
    std::uint16_t bits = 0, samples = 0, format = 0, photometric = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    found.emplace_back(bits, samples, format, photometric);
  } while (TIFFReadDirectory(tif.get()));
  return found;
}

// Every channel changes with position, so a level that copies the wrong pixel shows. x * 3 wraps
// past 255 (x = 89 gives 267, stored as 11), and alpha falls from 255 as x grows, so it is not all
// opaque. At (10, 4) the pixel is (30, 20, 14, 245).
fixture::Rgba gradient(std::uint32_t x, std::uint32_t y) {
  return {std::uint8_t(x * 3), std::uint8_t(y * 5), std::uint8_t(x + y),
          std::uint8_t(255 - x)};
}

// Both sides are even, so halving leaves no partial pixel at level 1, and expect_picked_colours
// can index the full image at (2x, 2y).
constexpr std::uint32_t width = 90, height = 70;

void write_page(const std::string &path, fixture::Colour colour,
                bool alpha = false) {
  fixture::Page page{width, height, gradient};
  page.colour = colour;
  page.with_alpha = alpha;
  fixture::write_tiff(path, {page});
}

// Builds one-sample images of any whole-byte width: 90 x 70 at 16 bits is 12600 bytes, each set to
// i * 7 modulo 256.
void write_sample_image(const std::string &path, std::uint16_t bits,
                        std::uint16_t format,
                        std::uint16_t photometric = PHOTOMETRIC_MINISBLACK) {
  // Fields go in declaration order: one sample, then bits, format and photometric, with bytes
  // empty until resized.
  fixture::SampleImage image{width, height, 1, bits, format, photometric, {}};
  image.bytes.resize(std::size_t(width) * height * bits / 8);
  for (std::size_t i = 0; i < image.bytes.size(); ++i)
    image.bytes[i] = std::uint8_t(i * 7);
  // For floating point the same 25200 bytes are overwritten as 6300 floats of (i % 97) / 7,
  // ranging from 0 to 96 / 7, in the machine's byte order as SampleImage expects.
  if (format == SAMPLEFORMAT_IEEEFP) {
    auto *values = reinterpret_cast<float *>(image.bytes.data());
    for (std::size_t i = 0; i < image.bytes.size() / 4; ++i)
      values[i] = float(i % 97) / 7.0f;
  }
  fixture::write_samples(path, image);
}

// An 8-bit RGB image placed on the earth: 2 m pixels, the top left corner
// at (500000, 6000000) of UTM zone 33N.
void write_geotiff(const std::string &path) {
  // Starts from a plain RGB page and adds the GeoTIFF tags in place. The file is reopened for
  // update, the three tags are registered so libtiff accepts their numbers, the values are set,
  // and the directory is rewritten.
  write_page(path, fixture::Colour::rgb);
  TiffHandle tif(TIFFOpen(path.c_str(), "r+"));
  ASSERT_TRUE(tif);
  static const TIFFFieldInfo fields[] = {
      {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char *>("ModelPixelScale")},
      {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char *>("ModelTiepoint")},
      {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
       const_cast<char *>("GeoKeyDirectory")}};
  // TIFFMergeFieldInfo returns 0 on success. The -1 counts let each tag hold any number of values,
  // and passcount 1 means each value array is preceded by its count, as in the TIFFSetField calls
  // below.
  ASSERT_EQ(TIFFMergeFieldInfo(tif.get(), fields, 3), 0);
  const double scale[] = {2, 2, 0};
  // Ties raster point (0, 0, 0) to model point (500000, 6000000, 0). With the scale of 2, this is
  // the origin and 2 m pixel size that gdalinfo must report below.
  const double tiepoint[] = {0, 0, 0, 500000, 6000000, 0};
  // Projected, pixel is area, EPSG 32633.
  const std::uint16_t keys[] = {1, 1, 0, 3,    1024, 0, 1, 1,
                                1025, 0, 1, 1, 3072, 0, 1, 32633};
  TIFFSetField(tif.get(), 33550, 3, scale);
  TIFFSetField(tif.get(), 33922, 6, tiepoint);
  // The key directory is a header of 4 shorts, whose last gives 3 keys, followed by 4 shorts for
  // each key: 4 + 3 x 4 = 16 values.
  TIFFSetField(tif.get(), 34735, 16, keys);
  ASSERT_TRUE(TIFFRewriteDirectory(tif.get()));
}

// gdalinfo's lines from the coordinate system to the pixel size.
std::string georeferencing_of(const std::string &path) {
  // Cuts gdalinfo's report from "Coordinate System is:" up to "Metadata:". When the second is
  // missing, the rest of the report is kept; when the first is missing, the result is empty, so
  // two unplaced files would compare equal.
  const fixture::Output out = fixture::output_of({"gdalinfo", path});
  EXPECT_EQ(out.status, 0) << out.err;
  const std::size_t start = out.out.find("Coordinate System is:");
  const std::size_t end = out.out.find("Metadata:", start);
  return start == std::string::npos ? "" : out.out.substr(start, end - start);
}

// Two levels, so every pyramid holds 3 directories.
const int levels = 2;

// Level 1 of a palette image holds indices of the same colour map: each
// pixel the upper left of its four, a colour of the image, not a mix.
void expect_picked_colours(const std::string &image,
                           const std::string &pyramid) {
  // Compares level 1's pixel (x, y) with the full image's (2x, 2y), both read as RGB through the
  // colour map. The full image's row stride is the fixture width of 90, so this fits only images
  // written by write_page.
  std::uint32_t w = 0, h = 0;
  const std::vector<std::uint8_t> full = fixture::read_rgb(image, 0);
  const std::vector<std::uint8_t> level = fixture::read_rgb(pyramid, 1, &w, &h);
  ASSERT_EQ(level.size(), std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(level[(y * w + x) * 3 + c],
                  full[(2 * y * width + 2 * x) * 3 + c])
            << x << ", " << y;
}

struct Source {
  const char *what;
  std::function<void(const std::string &path)> write;
  // What the line that gives it to the direct engine says; none: the
  // tools make it.
  const char *reason;
};

// Each reason is matched as a substring of the image's own trace line, so a short reason such as
// the RGBA one pins only the end of the message. The 8-bit RGB row is the one the tools must keep.
const Source sources[] = {
    {"16-bit grey", [](auto &p) { write_sample_image(p, 16, 1); },
     "the tools would make 8-bit RGB levels under its 1 sample of 16 bits "
     "(grey)"},
    {"8-bit grey", [](auto &p) { write_page(p, fixture::Colour::grey); },
     "the tools would make 8-bit RGB levels under its 1 sample of 8 bits "
     "(grey)"},
    {"RGBA", [](auto &p) { write_page(p, fixture::Colour::rgb, true); },
     "under its 4 samples of 8 bits (RGB, with alpha)"},
    {"palette", [](auto &p) { write_page(p, fixture::Colour::palette); },
     "under its 1 sample of 8 bits (palette)"},
    {"16-bit palette",
     [](auto &p) { write_sample_image(p, 16, 1, PHOTOMETRIC_PALETTE); },
     "under its 1 sample of 16 bits (palette)"},
    {"float", [](auto &p) { write_sample_image(p, 32, SAMPLEFORMAT_IEEEFP); },
     "the tools cannot make its levels: libtiff's RGBA read, which they are "
     "made through, takes no 32-bit floating-point samples"},
    {"GeoTIFF", write_geotiff,
     "the tools would leave out its georeferencing (GeoTIFF tags)"},
    {"8-bit RGB", [](auto &p) { write_page(p, fixture::Colour::rgb); },
     nullptr},
};

// Settings for the single image a.tif, with its pyramid written beside it under the prefix, using
// the engine choice that hands the direct engine whatever the tools would make poorer.
BatchSettings window_batch(const fixture::TempDir &dir, const char *prefix) {
  BatchSettings settings =
      same_folder_batch(levels, dir.path(), {"a.tif"}, prefix);
  settings.engine = EngineChoice::tools_where_as_good;
  return settings;
}

// Regression: the window's run made levels of 8-bit RGB under a directory 0
// of the source's samples, dropped georeferencing, and failed on floats.
TEST(ToolsFallback, EveryPyramidTheWindowMakesHoldsOneSampleLayout) {
  // Each source gets its own folder, and standard error is captured only to keep it out of the
  // test's output. Every directory of the pyramid must share the source's directory 0 layout, and
  // the trace must hold the line koniec whichever engine made it.
  for (const Source &source : sources) {
    SCOPED_TRACE(source.what);
    fixture::TempDir dir;
    const std::string image = dir.file("a.tif"), pyramid = dir.file("w_a.tif");
    source.write(image);
    testing::internal::CaptureStderr();
    const fixture::BatchOutcome made =
        fixture::run_batch_quietly(window_batch(dir, "w_"));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
    const std::vector<Layout> layouts = directory_layouts(pyramid);
    ASSERT_EQ(layouts.size(), std::size_t(levels + 1));
    EXPECT_EQ(layouts[0], directory_layouts(image).at(0));
    for (std::size_t d = 1; d < layouts.size(); ++d)
      EXPECT_EQ(layouts[d], layouts[0]) << "directory " << d;
    EXPECT_NE(made.trace.find("\nkoniec\n"), std::string::npos) << made.trace;
    // For the tools' own case, the marker must appear nowhere in the trace.
    if (!source.reason) {
      EXPECT_EQ(made.trace.find(made_directly), std::string::npos)
          << made.trace;
      continue;
    }
    const std::string line = "# " + image + made_directly;
    const std::size_t at = made.trace.find(line);
    ASSERT_NE(at, std::string::npos) << made.trace;
    // Only the text from the marker to the end of its line is searched, so a reason printed for
    // another image cannot satisfy it.
    EXPECT_NE(made.trace.substr(at, made.trace.find('\n', at) - at)
                  .find(source.reason),
              std::string::npos)
        << made.trace;
    EXPECT_NE(describe(made.report).find(image + made_directly),
              std::string::npos)
        << describe(made.report);
    if (std::string(source.what) == "palette")
      expect_picked_colours(image, pyramid);
    // The source is checked first so that two empty results from unplaced files cannot pass the
    // comparison. The y pixel size is negative because rows run downward from the top left origin.
    if (std::string(source.what) == "GeoTIFF") {
      const std::string placed = georeferencing_of(image);
      EXPECT_NE(placed.find("Origin = (500000.000000000000000,"
                            "6000000.000000000000000)"),
                std::string::npos)
          << placed;
      EXPECT_NE(placed.find("Pixel Size = (2.000000000000000,"
                            "-2.000000000000000)"),
                std::string::npos)
          << placed;
      EXPECT_EQ(georeferencing_of(pyramid), placed);
    }
  }
}

// An 8-bit RGB image is the tools' own: the same trace and file as a run of
// the tools alone.
TEST(ToolsFallback, AnEightBitRgbImageIsMadeByTheToolsAsBefore) {
  // Both runs use the prefix t_ and write the same file, so their traces name the same paths and
  // can be compared whole. The first output's bytes are kept before the second run overwrites
  // them.
  fixture::TempDir dir;
  write_page(dir.file("a.tif"), fixture::Colour::rgb);
  BatchSettings tools = window_batch(dir, "t_");
  tools.engine = EngineChoice::tools;
  const fixture::BatchOutcome alone = fixture::run_batch_quietly(tools);
  const std::string made_alone = fixture::read_bytes(dir.file("t_a.tif"));
  const fixture::BatchOutcome window =
      fixture::run_batch_quietly(window_batch(dir, "t_"));
  EXPECT_EQ(window.trace, alone.trace);
  EXPECT_EQ(fixture::read_bytes(dir.file("t_a.tif")), made_alone);
  EXPECT_EQ(describe(window.report), "");
}

// Describes a 1000 x 800 source without a file, as probing would. Bytes per pixel round up: 16-bit
// RGBA gives (4 x 16 + 7) / 8 = 8, and 16-bit grey gives 2.
ImageInfo probed(std::uint16_t bits, std::uint16_t samples,
                 std::uint16_t photometric,
                 std::uint16_t format = SAMPLEFORMAT_UINT,
                 std::uint16_t extra = 0) {
  ImageInfo info;
  info.size = {1000, 800};
  info.bytes_per_pixel = (samples * bits + 7) / 8;
  SourceLayout layout;
  layout.bits = bits;
  layout.samples = samples;
  layout.photometric = photometric;
  layout.sample_format = format;
  layout.extra_count = extra;
  info.layout = layout;
  return info;
}

// Asks why_not_the_tools directly. A nullopt level count stands for levels down to one tile. The 1
// GiB budget is far above these images' tools run (about twice 1000 x 800 x 3 = 4800000 bytes),
// while 1000 bytes is below it. The "float and too large" row shows that both reasons end up in
// one message.
TEST(ToolsFallback, TheToolsMakeWhatTheyMakeAsWellAsTheDirectEngine) {
  ImageInfo separate = probed(8, 3, PHOTOMETRIC_RGB);
  separate.layout->planar = PLANARCONFIG_SEPARATE;
  ImageInfo subsampled = probed(8, 3, PHOTOMETRIC_RGB);
  subsampled.layout->rgba_read = true;
  ImageInfo tagged = probed(8, 3, PHOTOMETRIC_RGB);
  tagged.tags_tiffcp_leaves_out = {"its XMP packet", "its copyright notice"};
  // This image has only a size and bytes per pixel, with no layout read, and it stays with the
  // tools.
  const ImageInfo unread{{1000, 800}, 3};
  const struct {
    const char *what;
    ImageInfo image;
    std::optional<int> levels;
    std::uint64_t memory;
    const char *reason; // part of it; none: the tools
  } rows[] = {
      {"8-bit RGB", probed(8, 3, PHOTOMETRIC_RGB), 3, 1u << 30, nullptr},
      // The direct engine keeps separate planes in directory 0 too.
      {"8-bit RGB in planes", separate, 3, 1u << 30, nullptr},
      {"not read", unread, 3, 1u << 30, nullptr},
      {"16-bit grey without levels", probed(16, 1, PHOTOMETRIC_MINISBLACK), 0,
       1u << 30, nullptr},
      {"16-bit grey, levels to one tile", probed(16, 1, PHOTOMETRIC_MINISBLACK),
       std::nullopt, 1u << 30, "1 sample of 16 bits (grey)"},
      {"white is zero", probed(8, 1, PHOTOMETRIC_MINISWHITE), 1, 1u << 30,
       "1 sample of 8 bits (grey)"},
      {"CMYK", probed(8, 4, PHOTOMETRIC_SEPARATED), 1, 1u << 30,
       "4 samples of 8 bits (CMYK)"},
      {"16-bit RGBA", probed(16, 4, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 1), 1,
       1u << 30, "4 samples of 16 bits (RGB, with alpha)"},
      {"YCbCr", probed(8, 3, PHOTOMETRIC_YCBCR), 1, 1u << 30,
       "3 samples of 8 bits (YCbCr)"},
      {"subsampled YCbCr", subsampled, 1, 1u << 30,
       "3 samples of 8 bits (subsampled YCbCr)"},
      {"signed", probed(16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT), 1,
       1u << 30, "1 sample of 16-bit signed integers (grey)"},
      {"double", probed(64, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP), 1,
       1u << 30, "takes no 64-bit floating-point samples"},
      {"32-bit integers", probed(32, 1, PHOTOMETRIC_MINISBLACK), 1, 1u << 30,
       "takes no 32-bit samples"},
      {"tags", tagged, 1, 1u << 30,
       "the tools would leave out its XMP packet and its copyright notice"},
      {"too large", probed(8, 3, PHOTOMETRIC_RGB), 1, 1000,
       "its tools run would need about"},
      {"float and too large",
       probed(32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP), 1, 1000,
       "floating-point samples; its tools run would need"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<std::string> why =
        why_not_the_tools(row.image, row.levels, row.memory);
    if (!row.reason) {
      // The message is streamed only on failure, when why holds a value, so *why is never read
      // while empty.
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(row.reason), std::string::npos) << *why;
  }
}

// Regression: the window made a 16-bit grey image's levels 8-bit RGB and a
// GeoTIFF's pyramid without its place on the earth.
TEST(ToolsFallbackWindow, RunMakesThemDirectlyAndSaysSo) {
  // Drives the window as a user would: it fills in the output folder, image list, levels and
  // prefix, then fires the run button's callback. Standard output carries the trace, and the end
  // window's summary must name the same two images.
  fixture::TempDir dir;
  write_sample_image(dir.file("grey.tif"), 16, 1);
  write_geotiff(dir.file("geo.tif"));
  write_page(dir.file("rgb.tif"), fixture::Colour::rgb);
  PyramidWindow w{370, 540, "QUELDOR"};
  w.Output_Folder->value(dir.path().c_str());
  for (const char *name : {"grey.tif", "geo.tif", "rgb.tif"})
    w.Browser_Images->add(name);
  w.Input_Levels->value("2");
  w.Input_Prefix->value("conv_");
  CaptureStdout();
  testing::internal::CaptureStderr();
  w.Button_Undistort->do_callback();
  testing::internal::GetCapturedStderr();
  const std::string trace = GetCapturedStdout();
  const std::string told = w.End_Window->summary_text();
  for (const char *name : {"grey.tif", "geo.tif"}) {
    SCOPED_TRACE(name);
    const std::string said = dir.file(name) + made_directly;
    EXPECT_NE(trace.find("# " + said), std::string::npos) << trace;
    EXPECT_NE(told.find(said), std::string::npos) << told;
  }
  // rgb.tif stays with the tools, so no marker follows its name. tiffcp must still appear in the
  // trace, and it is the only one of the three images not handed over.
  EXPECT_EQ(trace.find("rgb.tif" + std::string(made_directly)),
            std::string::npos);
  EXPECT_NE(trace.find("tiffcp"), std::string::npos);
  EXPECT_NE(trace.find("\nkoniec\n"), std::string::npos) << trace;
  // All three pyramids, the tools-made one included, must keep one layout across their 3
  // directories.
  for (const char *name : {"conv_grey.tif", "conv_geo.tif", "conv_rgb.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<Layout> layouts = directory_layouts(dir.file(name));
    ASSERT_EQ(layouts.size(), 3u);
    EXPECT_EQ(layouts[1], layouts[0]);
    EXPECT_EQ(layouts[2], layouts[0]);
  }
  EXPECT_EQ(georeferencing_of(dir.file("conv_geo.tif")),
            georeferencing_of(dir.file("geo.tif")));
  w.Chooser_Images->hide();
}

} // namespace
