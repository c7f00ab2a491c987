// The direct engine's levels keep the source's samples, are rounded as
// asked, stand as pages, SubIFDs or both, and carry the source's metadata;
// read back with libtiff, libvips, GDAL, tifffile and OpenSlide.

#include "app/cli/batch_cli.h"
#include "pyramid/driver/batch.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

// A source of any sample layout, its samples kept in memory as stored
// together (machine byte order), to work the levels out from.
struct Samples {
  // The case's name, shown in the trace of each check.
  const char *what;
  // The defaults give 8-bit unsigned grey stored together; extra is 0 when no sample is extra, and
  // write_samples only writes the ExtraSamples tag when it is set.
  std::uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t extra = 0; // the last sample's kind, if it is extra
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  // The value of sample s at x, y; converted to the sample type.
  double (*value)(std::uint32_t x, std::uint32_t y, std::uint16_t s);
};

// Values in 0..255 that change with x, y and the sample, so neighbouring pixels differ and a wrong
// average shows; e.g. x=1, y=2, s=0 gives (7 + 26 + 0 + 2) % 256 = 35.
double ramp(std::uint32_t x, std::uint32_t y, std::uint16_t s) {
  return double((x * 7 + y * 13 + s * 61 + (x * y) % 17) % 256);
}
// The first 40 columns are white, 255; 40 is even, so white blocks stay whole for three halvings
// (20, 10, 5 columns) and the rounding alone decides whether they keep 255.
double white_and_ramp(std::uint32_t x, std::uint32_t y, std::uint16_t s) {
  return x < 40 ? 255 : ramp(x, y, s);
}
// Values in 0..4095: twelve bits' worth held in 16-bit samples.
double twelve_bits(std::uint32_t x, std::uint32_t y, std::uint16_t s) {
  return double((x * 37 + y * 101 + s * 999 + (x * y) % 29) % 4096);
}
// The first 30 columns hold 65535, the top of 16 bits, where a sum of four would overflow a 16-bit
// type; the rest spread over the whole 16-bit range.
double sixteen_bits(std::uint32_t x, std::uint32_t y, std::uint16_t s) {
  return x < 30 ? 65535 : double((x * 331 + y * 977 + s * 4099) % 65536);
}
// Values from -10000 to 10000 for a signed 16-bit source; the subtraction happens in int, so the
// result goes below zero.
double signed_values(std::uint32_t x, std::uint32_t y, std::uint16_t) {
  return double(int(x * 97 + y * 31) % 20001) - 10000;
}
// Multiples of 1/8 of modest size, so every mean of four is exact.
double eighths(std::uint32_t x, std::uint32_t y, std::uint16_t s) {
  // (n % 801 - 400) / 8 gives -50 to 50 in steps of 1/8; e.g. x = y = s = 0 gives -400 / 8 = -50.
  return (double(int(x * 5 + y * 11 + s * 3) % 801) - 400) / 8;
}

// Odd sides, so each halving drops a last column and row: 301 x 263 gives 150 x 131, then 75 x 65,
// then 37 x 32.
const std::uint32_t width = 301, height = 263;

// Stores `v` as one sample of kind `k` at `at`.
void store(const Samples &k, double v, std::uint8_t *at) {
  // Copies the typed value's bytes, so the sample is in machine byte order and `at` needs no
  // alignment.
  const auto put = [&](auto typed) { std::memcpy(at, &typed, sizeof typed); };
  // The C++ type follows format and bits: float or double for floating point, int16 for signed,
  // uint8 or uint16 otherwise; the signed case here is always 16 bits.
  if (k.format == SAMPLEFORMAT_IEEEFP) {
    if (k.bits == 32)
      put(float(v));
    else
      put(v);
  } else if (k.format == SAMPLEFORMAT_INT) {
    put(std::int16_t(v));
  } else if (k.bits == 8) {
    put(std::uint8_t(v));
  } else {
    put(std::uint16_t(v));
  }
}

// The source's samples, stored together.
std::vector<std::uint8_t> source_samples(const Samples &k) {
  // Bytes per sample; every source here has whole-byte samples of 8, 16, 32 or 64 bits.
  const std::size_t size = k.bits / 8;
  // One buffer of width x height x samples x bytes, filled pixel after pixel with a pixel's
  // samples together, as the engine's levels store them.
  std::vector<std::uint8_t> all(std::size_t(width) * height * k.samples * size);
  std::uint8_t *at = all.data();
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint16_t s = 0; s < k.samples; ++s, at += size)
        store(k, k.value(x, y, s), at);
  return all;
}

void write_samples(const std::string &path, const Samples &k,
                   const std::vector<std::uint8_t> &all) {
  // An ASSERT in a void function returns from it on failure, and the test goes on failed.
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tif);
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, k.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, k.planar);
  // Strips of 16 rows, so the source has several: 263 rows give 17.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  // ExtraSamples takes a count and an array of kinds; here one kind, for the last sample.
  if (k.extra)
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &k.extra);
  const std::size_t size = k.bits / 8, pixel = size * k.samples;
  // Samples stored together are written row by row straight from the buffer; TIFFWriteScanline
  // takes a non-const pointer, hence the cast.
  if (k.planar == PLANARCONFIG_CONTIG) {
    for (std::uint32_t y = 0; y < height; ++y)
      ASSERT_GE(TIFFWriteScanline(
                    t, const_cast<std::uint8_t *>(&all[y * width * pixel]), y),
                0);
  } else {
    // Separate planes are written one sample at a time: each row gathers sample s of every pixel
    // from the buffer and is written with s as its plane.
    std::vector<std::uint8_t> row(width * size);
    for (std::uint16_t s = 0; s < k.samples; ++s)
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
          std::memcpy(&row[x * size], &all[(y * width + x) * pixel + s * size],
                      size);
        ASSERT_GE(TIFFWriteScanline(t, row.data(), y, s), 0);
      }
  }
  // Ends the file's one directory and checks that it was written.
  ASSERT_TRUE(TIFFWriteDirectory(t));
}

// The level below `above` (w x h pixels) by the rule, worked out here on its
// own: integers as whole numbers, floating point as the mean in long double.
std::vector<std::uint8_t> halved(const Samples &k, Rounding rounding,
                                 const std::vector<std::uint8_t> &above,
                                 std::uint32_t w, std::uint32_t h) {
  // The sides halve rounding down, so an odd last column or row is dropped, as it is in the levels
  // made.
  const std::size_t size = k.bits / 8, pixel = size * k.samples;
  const std::uint32_t hw = w / 2, hh = h / 2;
  std::vector<std::uint8_t> out(std::size_t(hw) * hh * pixel);
  // Reads sample s at x, y of the level above as long double, whatever its stored type, so the sum
  // of four below neither overflows nor loses exactness.
  const auto get = [&](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
    const std::uint8_t *p = &above[(std::size_t(y) * w + x) * pixel + s * size];
    if (k.format == SAMPLEFORMAT_IEEEFP) {
      if (k.bits == 32) {
        float f;
        std::memcpy(&f, p, 4);
        return (long double)f;
      }
      double d;
      std::memcpy(&d, p, 8);
      return (long double)d;
    }
    if (k.format == SAMPLEFORMAT_INT) {
      std::int16_t i;
      std::memcpy(&i, p, 2);
      return (long double)i;
    }
    if (k.bits == 8)
      return (long double)*p;
    std::uint16_t u;
    std::memcpy(&u, p, 2);
    return (long double)u;
  };
  for (std::uint32_t y = 0; y < hh; ++y)
    for (std::uint32_t x = 0; x < hw; ++x)
      for (std::uint16_t s = 0; s < k.samples; ++s) {
        const long double a = get(2 * x, 2 * y, s), b = get(2 * x + 1, 2 * y, s),
                          c = get(2 * x, 2 * y + 1, s),
                          d = get(2 * x + 1, 2 * y + 1, s);
        long double v;
        // Floating point is the plain mean. nearest adds 2 before flooring the sum over 4: 255,
        // 255, 255, 254 gives floor(1023 / 4) = 255. floor rounds each quarter down first: four
        // 255s give 4 x 63 = 252.
        if (k.format == SAMPLEFORMAT_IEEEFP)
          v = (a + b + c + d) / 4;
        else if (rounding == Rounding::nearest)
          v = std::floor((a + b + c + d + 2) / 4);
        else
          v = std::floor(a / 4) + std::floor(b / 4) + std::floor(c / 4) +
              std::floor(d / 4);
        // Stored back in the source's type, so the bytes compare directly with those the engine
        // wrote.
        std::uint8_t *p = &out[(std::size_t(y) * hw + x) * pixel + s * size];
        store(k, double(v), p);
      }
  return out;
}

// Every sample of the current directory, tiled, its samples stored together
// (as the levels are), row after row.
std::vector<std::uint8_t> tiled_samples(TIFF *t) {
  // Takes the directory to be tiled with its samples stored together; unset tags leave the sizes
  // at 0.
  std::uint32_t w = 0, h = 0, tw = 0, th = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
  // Bytes per pixel, from a tile row's bytes over the tile's width; e.g. 16-bit RGB gives 6.
  const std::size_t row = std::size_t(TIFFTileRowSize(t)), pixel = row / tw;
  std::vector<std::uint8_t> all(std::size_t(w) * h * pixel);
  for (std::uint32_t y = 0; y < h; y += th)
    for (std::uint32_t x = 0; x < w; x += tw) {
      // A tile that cannot be read ends the copy; the failure is recorded and the buffer goes back
      // as filled so far.
      if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) {
        ADD_FAILURE() << "cannot read the tile at " << x << "," << y;
        return all;
      }
      // Tiles at the right and bottom edges reach past the image; only rows below h and the
      // min(tw, w - x) columns inside it are copied.
      for (std::uint32_t r = 0; r < th && y + r < h; ++r)
        std::memcpy(&all[((y + r) * std::size_t(w) + x) * pixel],
                    &tile[r * row], std::min(tw, w - x) * pixel);
    }
  return all;
}

// The sample layout of a directory, compared between directory 0 and each level; the planar
// configuration is checked on its own.
struct Layout {
  std::uint16_t photometric = 0, samples = 0, bits = 0, format = 0;
  std::vector<std::uint16_t> extra;
  bool operator==(const Layout &o) const {
    return photometric == o.photometric && samples == o.samples &&
           bits == o.bits && format == o.format && extra == o.extra;
  }
};

// Samples, bits and format fall back to libtiff's defaults when the tag is absent; photometric
// stays 0 when it is missing.
Layout layout_of(TIFF *t) {
  Layout l;
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.format);
  std::uint16_t count = 0;
  std::uint16_t *kinds = nullptr;
  // ExtraSamples comes as a count and a pointer into libtiff's storage, copied out before the
  // directory changes.
  if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds) && kinds)
    l.extra.assign(kinds, kinds + count);
  return l;
}

// One image in `dir`, made in the same folder under `prefix` with `levels` levels below it, by the
// direct engine in the given form.
BatchSettings direct_batch(const fixture::TempDir &dir, const std::string &name,
                           int levels, const std::string &prefix,
                           const PyramidForm &form) {
  BatchSettings settings = same_folder_batch(levels, dir.path(), {name}, prefix);
  settings.engine = EngineChoice::direct;
  settings.form = form;
  return settings;
}

// A form that keeps the source's samples; it rounds down and stores the levels as pages unless
// told otherwise.
PyramidForm kept(Rounding rounding = Rounding::floor,
                 LevelLayout layout = LevelLayout::pages) {
  PyramidForm form;
  form.samples = LevelSamples::keep;
  form.rounding = rounding;
  form.layout = layout;
  return form;
}

// The sources the direct engine keeps as they stand, one per sample layout; other tests take them
// by index, [1] for 16-bit grey of 12 bits and [2] for 16-bit RGB.
const Samples kept_sources[] = {
    {"8-bit grey", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, 0,
     PLANARCONFIG_CONTIG, white_and_ramp},
    {"16-bit grey of 12 bits", 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK,
     0, PLANARCONFIG_CONTIG, twelve_bits},
    {"16-bit RGB", 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, 0,
     PLANARCONFIG_CONTIG, sixteen_bits},
    {"16-bit RGB, separate planes", 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB,
     0, PLANARCONFIG_SEPARATE, sixteen_bits},
    {"RGBA unassociated", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB,
     EXTRASAMPLE_UNASSALPHA, PLANARCONFIG_CONTIG, white_and_ramp},
    {"RGBA associated", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB,
     EXTRASAMPLE_ASSOCALPHA, PLANARCONFIG_CONTIG, ramp},
    {"16-bit signed grey", 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, 0,
     PLANARCONFIG_CONTIG, signed_values},
    {"float32 grey", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 0,
     PLANARCONFIG_CONTIG, eighths},
    {"float64 grey", 1, 64, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 0,
     PLANARCONFIG_CONTIG, eighths},
};

} // namespace

// For each source and each rounding, the three levels are compared byte for byte with halved's.
// Each expected level is worked from the previous expected level, not from the file, so the rule
// alone decides every byte.
TEST(LevelForms, KeptLevelsHoldTheSourcesSamplesByTheRule) {
  for (const Samples &k : kept_sources)
    for (const Rounding rounding : {Rounding::floor, Rounding::nearest}) {
      SCOPED_TRACE(std::string(k.what) + ", " + rounding_name(rounding));
      fixture::TempDir dir;
      const std::vector<std::uint8_t> source = source_samples(k);
      write_samples(dir.file("a.tif"), k, source);
      const fixture::BatchOutcome made = fixture::run_batch_quietly(
          direct_batch(dir, "a.tif", 3, "conv_", kept(rounding)));
      ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
      // A source whose samples are kept gives no note, unlike the sources further down that fall
      // back to 8-bit RGB.
      EXPECT_TRUE(made.report.notes.empty());
      TiffHandle t(TIFFOpen(dir.file("conv_a.tif").c_str(), "r"));
      ASSERT_TRUE(t);
      // Directory 0, the full image; every level must have its sample layout.
      Layout full = layout_of(t.get());
      std::vector<std::uint8_t> expected = source;
      std::uint32_t w = width, h = height;
      for (int level = 1; level <= 3; ++level) {
        // In the pages layout the levels follow the full image as directories 1 to 3.
        ASSERT_TRUE(TIFFReadDirectory(t.get())) << "level " << level;
        expected = halved(k, rounding, expected, w, h);
        // Halved the same way halved does, rounding down: 301 x 263, then 150 x 131.
        w /= 2, h /= 2;
        EXPECT_EQ(layout_of(t.get()), full) << "level " << level;
        std::uint16_t planar = 0;
        TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
        // Sources in separate planes give levels with samples stored together too, which
        // tiled_samples and halved count on.
        EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
        EXPECT_TRUE(tiled_samples(t.get()) == expected)
            << "level " << level << ": the samples differ from the rule's";
      }
    }
}

// White stays white with nearest; floor makes it 252.
TEST(LevelForms, NearestKeepsWhiteAndFloorDriftsDarker) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"),
                      {fixture::uniform(64, 64, {255, 255, 255, 255})});
  // Level 2 of white: floor gives 252 at level 1 and 4 x floor(252 / 4) = 252 again at level 2;
  // nearest keeps 255 at both.
  for (const auto &[prefix, rounding, white] :
       {std::make_tuple("floor_", Rounding::floor, 252),
        std::make_tuple("nearest_", Rounding::nearest, 255)}) {
    // Kept samples and rgb8 must round the same way, so both give the same value.
    for (const LevelSamples samples : {LevelSamples::keep, LevelSamples::rgb8}) {
      PyramidForm form = kept(rounding);
      form.samples = samples;
      ASSERT_TRUE(fixture::run_batch_quietly(
                      direct_batch(dir, "a.tif", 2, prefix, form))
                      .report.problems.empty());
      const std::vector<std::uint8_t> level2 =
          fixture::read_rgb(dir.file(std::string(prefix) + "a.tif"), 2);
      // The image is uniform, so the first channel of the first pixel stands for all of them.
      ASSERT_FALSE(level2.empty());
      EXPECT_EQ(int(level2[0]), white) << prefix << samples_name(samples);
    }
  }
}

// Palette indices of fewer bits than a byte and 1-bit samples cannot be
// averaged: 8-bit RGB levels, as rgb8 gives them, and a note.
TEST(LevelForms, SamplesThatCannotBeAveragedGiveRgbLevelsWithANote) {
  const struct {
    const char *what;
    std::uint16_t bits;
    const char *note;
  } cases[] = {
      {"4-bit palette", 4, "palette indices"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::SampleImage image{300, 200, 1, c.bits, SAMPLEFORMAT_UINT,
                               PHOTOMETRIC_PALETTE, {}};
    // Rows are packed to whole bytes: (300 x 4 + 7) / 8 = 150 bytes a row, for 200 rows.
    image.bytes.resize(std::size_t(300 * c.bits + 7) / 8 * 200);
    // Index bytes that change from one byte to the next, wrapping past 255.
    for (std::size_t i = 0; i < image.bytes.size(); ++i)
      image.bytes[i] = std::uint8_t(i * 13);
    fixture::write_samples(dir.file("a.tif"), image);
    const fixture::BatchOutcome keep =
        fixture::run_batch_quietly(direct_batch(dir, "a.tif", 2, "keep_", kept()));
    ASSERT_TRUE(keep.report.problems.empty()) << describe(keep.report);
    // Exactly one note, which gives the reason in its own words.
    ASSERT_EQ(keep.report.notes.size(), 1u);
    EXPECT_EQ(keep.report.notes[0],
              dir.file("a.tif") + ": its levels are 8-bit RGB: its " + c.note +
                  " cannot be averaged as they stand");
    // The form as it comes, here named rgb8; the kept run's levels are read back as RGB and must
    // match its levels one by one.
    PyramidForm rgb8;
    ASSERT_TRUE(fixture::run_batch_quietly(
                    direct_batch(dir, "a.tif", 2, "rgb8_", rgb8))
                    .report.problems.empty());
    for (int level = 1; level <= 2; ++level)
      EXPECT_EQ(fixture::read_rgb(dir.file("keep_a.tif"), level),
                fixture::read_rgb(dir.file("rgb8_a.tif"), level));
  }
  // 1-bit grey.
  fixture::TempDir dir;
  {
    // 1-bit grey written by hand: 64 pixels pack into 8 bytes a row.
    TiffHandle tif(TIFFOpen(dir.file("b.tif").c_str(), "w"));
    TIFF *t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    std::vector<std::uint8_t> row(8, 0xA5);
    for (std::uint32_t y = 0; y < 64; ++y)
      ASSERT_GE(TIFFWriteScanline(t, row.data(), y), 0);
  }
  const fixture::BatchOutcome made =
      fixture::run_batch_quietly(direct_batch(dir, "b.tif", 1, "keep_", kept()));
  ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
  ASSERT_EQ(made.report.notes.size(), 1u);
  EXPECT_NE(made.report.notes[0].find("its 1-bit samples cannot be averaged"),
            std::string::npos)
      << made.report.notes[0];
  TiffHandle t(TIFFOpen(dir.file("keep_b.tif").c_str(), "r"));
  // Directory 1 is the first level.
  ASSERT_TRUE(t && TIFFSetDirectory(t.get(), 1));
  // The level is 8-bit RGB of three samples with no extra samples.
  EXPECT_EQ(layout_of(t.get()),
            (Layout{PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, {}}));
}

// --samples rgb8 of queldor-batch makes the tools engine's levels.
TEST(LevelForms, Rgb8GivesTheToolsEnginesLevels) {
  const Samples k = kept_sources[2]; // 16-bit RGB
  fixture::TempDir dir;
  write_samples(dir.file("a.tif"), k, source_samples(k));
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--samples", "rgb8", "-p", "rgb8_"},
        std::vector<std::string>{"--engine", "tools", "-p", "tools_"},
        std::vector<std::string>{"-p", "keep_"}}) {
    // The batch program itself, making two levels, with each set of arguments writing under its
    // own prefix in the same folder.
    std::vector<std::string> command{QUELDOR_BATCH_PATH, "-l", "2"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back("a.tif");
    // Run in the image's folder, so the bare name a.tif is found there.
    const fixture::Output ran = fixture::output_of(command, dir.path());
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  for (int level = 1; level <= 2; ++level) {
    EXPECT_EQ(fixture::read_rgb(dir.file("rgb8_a.tif"), level),
              fixture::read_rgb(dir.file("tools_a.tif"), level))
        << "level " << level;
    TiffHandle t(TIFFOpen(dir.file("keep_a.tif").c_str(), "r"));
    ASSERT_TRUE(t && TIFFSetDirectory(t.get(), tdir_t(level)));
    // Without --samples the levels keep the source's 16 bits.
    EXPECT_EQ(layout_of(t.get()).bits, 16) << "the default keeps 16 bits";
  }
}

// GDAL and libvips take every kept level as part of one pyramid, whatever
// the samples, over every source they read.
TEST(LevelForms, GdalAndLibvipsSeeKeptLevelsAsOnePyramid) {
  for (const Samples &k : kept_sources) {
    SCOPED_TRACE(k.what);
    fixture::TempDir dir;
    write_samples(dir.file("a.tif"), k, source_samples(k));
    ASSERT_TRUE(fixture::run_batch_quietly(
                    direct_batch(dir, "a.tif", 2, "conv_", kept()))
                    .report.problems.empty());
    const fixture::Output gdal =
        fixture::output_of({"gdalinfo", dir.file("conv_a.tif")});
    // gdalinfo lists the levels as overviews of the full image: 150 x 131 and 75 x 65 from 301 x
    // 263.
    EXPECT_NE(gdal.out.find("Overviews: 150x131, 75x65"), std::string::npos)
        << gdal.out;
    // libvips 8.14 reads no 64-bit floating-point grey, the source neither.
    if (fixture::output_of({"vipsheader", dir.file("a.tif")}).status != 0)
      continue;
    // Pages 1 and 2 are the levels, and each must have as many bands as the source has samples.
    for (int page = 1; page <= 2; ++page) {
      const fixture::Output vips = fixture::output_of(
          {"vipsheader", "-f", "bands",
           dir.file("conv_a.tif") + "[page=" + std::to_string(page) + "]"});
      EXPECT_EQ(vips.status, 0) << vips.err;
      EXPECT_EQ(vips.out, std::to_string(k.samples) + "\n") << "page " << page;
    }
  }
}

namespace {

// The tile offsets of the current directory.
std::vector<std::uint64_t> offsets_of(TIFF *t) {
  // The file offset of each tile; two directories with the same offsets share their tile data.
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t i = 0; i < TIFFNumberOfTiles(t); ++i)
    offsets.push_back(TIFFGetStrileOffset(t, i));
  return offsets;
}

// A 16-bit grey source of 12-bit values at 100 pixels a centimetre.
void write_grey16_with_resolution(const std::string &path) {
  const Samples k = kept_sources[1];
  write_samples(path, k, source_samples(k));
  TiffHandle t(TIFFOpen(path.c_str(), "r+"));
  ASSERT_TRUE(t);
  // 100 pixels a centimetre, which every level should carry halved once for each step down.
  TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, 100.0);
  TIFFSetField(t.get(), TIFFTAG_YRESOLUTION, 100.0);
  TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  // Rewrites the directory with the new tags in the file opened for update.
  ASSERT_TRUE(TIFFRewriteDirectory(t.get()));
}

// RGB rows of `w` x `h` pixels halved, each channel the mean of four
// rounded to the nearest.
std::vector<std::uint8_t> halved_rgb(const std::vector<std::uint8_t> &rgb,
                                     std::uint32_t w, std::uint32_t h) {
  // The y + 1 < h and x + 1 < w bounds skip an odd last row and column; each channel is (sum + 2)
  // / 4 in unsigned integers.
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y + 1 < h; y += 2)
    for (std::uint32_t x = 0; x + 1 < w; x += 2)
      for (std::uint32_t c = 0; c < 3; ++c) {
        const auto at = [&](std::uint32_t dx, std::uint32_t dy) {
          return unsigned(rgb[((y + dy) * std::size_t(w) + x + dx) * 3 + c]);
        };
        out.push_back(std::uint8_t((at(0, 0) + at(1, 0) + at(0, 1) +
                                    at(1, 1) + 2) / 4));
      }
  return out;
}

// The largest difference of two channels at one place.
int largest_difference(const std::vector<std::uint8_t> &a,
                       const std::vector<std::uint8_t> &b) {
  // Lengths that differ count as 256, above any difference of two bytes, so a level of the wrong
  // size fails every bound checked.
  int most = a.size() == b.size() ? 0 : 256;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

// tifffile's view of a file: the series' kind, each level's shape and
// whether its samples are those of `pages`' directory of that level.
const char *const tifffile_script = R"(
import sys, numpy, tifffile
with tifffile.TiffFile(sys.argv[1]) as t, tifffile.TiffFile(sys.argv[2]) as p:
    s = t.series[0]
    print(s.kind, len(s.levels))
    for i, level in enumerate(s.levels):
        same = numpy.array_equal(level.asarray(), p.pages[i].asarray())
        print(level.shape, level.dtype, same)
    print('PhysicalSizeX="100"' in t.ome_metadata)
)";

} // namespace

// For subifd and both, with and without deflate, a pages pyramid made from the same source is the
// reference: each SubIFD must hold the samples of its page.
TEST(LevelForms, SubIfdAndBothLayoutsReadBackInEveryReader) {
  for (const LevelLayout layout : {LevelLayout::subifd, LevelLayout::both})
    for (const Compression compression :
         {Compression::none, Compression::deflate}) {
      SCOPED_TRACE(std::string(layout_name(layout)) + ", " +
                   compression_name(compression));
      fixture::TempDir dir;
      write_grey16_with_resolution(dir.file("a.tif"));
      // Both forms keep the samples and round down, differing only in layout, so their levels must
      // be equal.
      PyramidForm pages = kept(), form = kept(Rounding::floor, layout);
      pages.compression = form.compression = compression;
      for (const auto &[prefix, f] :
           {std::make_pair("pages_", pages), std::make_pair("conv_", form)}) {
        const fixture::BatchOutcome made = fixture::run_batch_quietly(
            direct_batch(dir, "a.tif", 2, prefix, f));
        ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
      }
      const std::string file = dir.file("conv_a.tif");
      // libtiff: directory 0's SubIFDs are the levels of the pages file.
      TiffHandle t(TIFFOpen(file.c_str(), "r"));
      TiffHandle p(TIFFOpen(dir.file("pages_a.tif").c_str(), "r"));
      ASSERT_TRUE(t && p);
      // subifd leaves only the full image in the main chain; both also chains the two levels as
      // directories 1 and 2.
      EXPECT_EQ(TIFFNumberOfDirectories(t.get()),
                layout == LevelLayout::both ? 3 : 1);
      std::uint16_t count = 0;
      std::uint64_t *subs = nullptr;
      // The SubIFD tag comes as a count and 64-bit offsets, copied out before TIFFSetSubDirectory
      // moves off directory 0.
      ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_SUBIFD, &count, &subs));
      ASSERT_EQ(count, 2);
      const std::vector<std::uint64_t> places(subs, subs + count);
      for (int level = 1; level <= 2; ++level) {
        ASSERT_TRUE(TIFFSetSubDirectory(t.get(), places[level - 1]));
        ASSERT_TRUE(TIFFSetDirectory(p.get(), tdir_t(level)));
        std::uint32_t type = 0;
        TIFFGetField(t.get(), TIFFTAG_SUBFILETYPE, &type);
        // Each level is marked a reduced image.
        EXPECT_EQ(type, std::uint32_t(FILETYPE_REDUCEDIMAGE));
        EXPECT_TRUE(tiled_samples(t.get()) == tiled_samples(p.get()))
            << "SubIFD " << level;
        if (layout == LevelLayout::both) {
          // The SubIFD points at the tiles of the chain's level.
          const std::vector<std::uint64_t> sub = offsets_of(t.get());
          // A second handle, so walking the chain does not move t from its place among the
          // SubIFDs.
          TiffHandle chain(TIFFOpen(file.c_str(), "r"));
          ASSERT_TRUE(TIFFSetDirectory(chain.get(), tdir_t(level)));
          EXPECT_EQ(sub, offsets_of(chain.get())) << "SubIFD " << level;
          EXPECT_TRUE(tiled_samples(chain.get()) == tiled_samples(p.get()));
        }
      }
      // libvips, by SubIFD.
      for (const auto &[n, size] : {std::make_pair(0, "150 131\n"),
                                    std::make_pair(1, "75 65\n")}) {
        // vipsheader prints width and height on lines of their own; tr joins the first to the
        // second, e.g. "150 131\n". SubIFD 0 is the first level.
        const fixture::Output vips = fixture::output_of(
            {"sh", "-c",
             "vipsheader -f width \"$1\" | tr '\\n' ' '; "
             "vipsheader -f height \"$1\"",
             "-", file + "[subifd=" + std::to_string(n) + "]"});
        EXPECT_EQ(vips.out, size) << "subifd " << n << ": " << vips.err;
      }
      // tifffile: an OME series with every level, the physical pixel size
      // from the resolution.
      const fixture::Output tf = fixture::output_of(
          {"/usr/bin/python3", "-c", tifffile_script, file, dir.file("pages_a.tif")});
      // tifffile sees one OME series of three levels, each in numpy's (rows, columns) order and
      // each equal to the page of pages_a.tif, and finds PhysicalSizeX="100" in the OME-XML.
      EXPECT_EQ(tf.out, "ome 3\n(263, 301) uint16 True\n(131, 150) uint16 "
                        "True\n(65, 75) uint16 True\nTrue\n")
          << tf.err;
      // Only both has the chain that OpenSlide and GDAL read.
      if (layout != LevelLayout::both)
        continue;
      // The chain, for OpenSlide and GDAL.
      const fixture::Output slide =
          fixture::output_of({"openslide-show-properties", file});
      EXPECT_NE(slide.out.find("openslide.level-count: '3'"), std::string::npos)
          << slide.out << slide.err;
      EXPECT_NE(slide.out.find("openslide.level[2].width: '75'"),
                std::string::npos);
      const fixture::Output gdal = fixture::output_of({"gdalinfo", file});
      EXPECT_NE(gdal.out.find("Overviews: 150x131, 75x65"), std::string::npos)
          << gdal.out;
    }
}

// Regression: a level of YCbCr samples said nothing of their subsampling,
// which then stood for 2 x 2 (the check found its tiles short, and the
// image was not made), nor of their reference black and white; and
// subsampled YCbCr other than JPEG was refused. Each pyramid shows what
// libtiff's RGBA read of the source shows: directory 0 the same, each level
// the one above halved (whole YCbCr is kept and halved as YCbCr, so its
// RGB may be a little off; subsampled YCbCr is made RGB).
TEST(LevelForms, YcbcrOfAnySubsamplingGivesThePyramidOfItsColours) {
  // ReferenceBlackWhite in pairs for Y, Cb and Cr.
  const std::vector<float> studio = {16, 235, 128, 240, 128, 240};
  const std::uint16_t none = COMPRESSION_NONE, lzw = COMPRESSION_LZW,
                      deflate = COMPRESSION_ADOBE_DEFLATE,
                      jpeg = COMPRESSION_JPEG;
  const struct {
    const char *what;
    fixture::Ycbcr image;
    std::uint16_t photometric; // of every directory made
    Compression made_as = Compression::none;
  } cases[] = {
      {"4:4:4, uncompressed strips", {301, 203, 1, 1, none, 0, studio},
       PHOTOMETRIC_YCBCR},
      {"4:4:4, LZW tiles", {301, 203, 1, 1, lzw, 256, studio},
       PHOTOMETRIC_YCBCR},
      // Copied as they are stored: they were marked 2 x 2.
      {"4:4:4, LZW tiles with the predictor, made LZW",
       {301, 203, 1, 1, lzw, 256, studio, PREDICTOR_HORIZONTAL},
       PHOTOMETRIC_YCBCR, Compression::lzw},
      {"2 x 2, uncompressed strips", {301, 203, 2, 2, none, 0, studio},
       PHOTOMETRIC_RGB},
      {"2 x 1, deflate tiles", {301, 203, 2, 1, deflate, 128, studio},
       PHOTOMETRIC_RGB},
      {"4 x 2, uncompressed tiles", {301, 203, 4, 2, none, 64}, PHOTOMETRIC_RGB},
      {"4 x 4, LZW strips", {301, 203, 4, 4, lzw, 0, studio}, PHOTOMETRIC_RGB},
      {"1 x 2, uncompressed strips", {301, 203, 1, 2, none, 0}, PHOTOMETRIC_RGB},
      {"JPEG 2 x 2 tiles", {301, 203, 2, 2, jpeg, 256}, PHOTOMETRIC_RGB},
      {"JPEG 4:4:4 strips", {301, 203, 1, 1, jpeg, 0}, PHOTOMETRIC_RGB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::write_ycbcr(dir.file("a.tif"), c.image);
    // Nearest rounding, so the expected levels can be worked out with halved_rgb's (sum + 2) / 4.
    PyramidForm form = kept(Rounding::nearest);
    form.compression = c.made_as;
    const fixture::BatchOutcome made =
        fixture::run_batch_quietly(direct_batch(dir, "a.tif", 2, "conv_", form));
    ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
    const std::string pyramid = dir.file("conv_a.tif");
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> source =
        fixture::read_rgb(dir.file("a.tif"), 0);
    // Directory 0 must give exactly the source's RGB as libtiff's RGBA read shows it.
    EXPECT_EQ(largest_difference(fixture::read_rgb(pyramid, 0, &w, &h), source),
              0);
    std::vector<std::uint8_t> above = source;
    // YCbCr kept as YCbCr is halved before its conversion to RGB, so up to 3 a channel is allowed;
    // levels made RGB must match exactly.
    const int off = c.photometric == PHOTOMETRIC_YCBCR ? 3 : 0;
    for (int d = 1; d <= 2; ++d) {
      const std::vector<std::uint8_t> level = fixture::read_rgb(pyramid, d);
      // Each level is checked against the level above as read back, so one small difference does
      // not pile up over the levels.
      EXPECT_LE(largest_difference(level, halved_rgb(above, w, h)), off)
          << "directory " << d;
      above = level;
      w /= 2;
      h /= 2;
    }
    TiffHandle t(TIFFOpen(pyramid.c_str(), "r"));
    ASSERT_TRUE(t);
    // A do-while, so directory 0 is checked as well as each level.
    do {
      std::uint16_t photometric = 0;
      TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
      EXPECT_EQ(photometric, c.photometric);
    } while (TIFFReadDirectory(t.get()));
    // libvips reads the pyramid; RGB as libtiff read the source (it
    // gives YCbCr as its samples stand, and takes no subsampled YCbCr but
    // JPEG's).
    const auto mean = [](const std::string &image) {
      const fixture::Output vips = fixture::output_of({"vips", "avg", image});
      EXPECT_EQ(vips.status, 0) << image << ": " << vips.err;
      return std::atof(vips.out.c_str());
    };
    double sum = 0;
    for (const std::uint8_t v : source)
      sum += v;
    const double source_mean = sum / double(source.size());
    const double got = mean(pyramid);
    // Within 0.001 of the mean of every RGB byte of the source.
    if (c.photometric == PHOTOMETRIC_RGB) {
      EXPECT_NEAR(got, source_mean, 0.001);
    }
    // The second level must be readable by libvips and not all black.
    EXPECT_GT(mean(pyramid + "[page=2]"), 0);
  }
}

TEST(LevelForms, EveryLevelCarriesItsResolutionAndTheSourcesRecords) {
  fixture::TempDir dir;
  write_grey16_with_resolution(dir.file("a.tif"));
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  // Nine bytes given with their length, since they include a zero byte that would end a C string.
  const std::string iptc("\x1c\x02\x00\x05" "hello", 9);
  {
    TiffHandle t(TIFFOpen(dir.file("a.tif").c_str(), "r+"));
    TIFFSetField(t.get(), TIFFTAG_XMLPACKET, std::uint32_t(xmp.size()),
                 xmp.data());
    TIFFSetField(t.get(), TIFFTAG_RICHTIFFIPTC, std::uint32_t(iptc.size()),
                 iptc.data());
    TIFFSetField(t.get(), TIFFTAG_COPYRIGHT, "(c) the test");
    // sizeof counts the closing zero, so the profile read back below compares as a C string.
    const char profile[] = "an ICC profile's bytes";
    TIFFSetField(t.get(), TIFFTAG_ICCPROFILE, std::uint32_t(sizeof profile),
                 profile);
    ASSERT_TRUE(TIFFRewriteDirectory(t.get()));
  }
  ASSERT_TRUE(fixture::run_batch_quietly(
                  direct_batch(dir, "a.tif", 3, "conv_", kept()))
                  .report.problems.empty());
  TiffHandle t(TIFFOpen(dir.file("conv_a.tif").c_str(), "r"));
  ASSERT_TRUE(t);
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE("directory " + std::to_string(level));
    ASSERT_TRUE(TIFFSetDirectory(t.get(), tdir_t(level)));
    float x = 0, y = 0;
    std::uint16_t unit = 0;
    EXPECT_TRUE(TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &x));
    EXPECT_TRUE(TIFFGetField(t.get(), TIFFTAG_YRESOLUTION, &y));
    EXPECT_TRUE(TIFFGetField(t.get(), TIFFTAG_RESOLUTIONUNIT, &unit));
    // The resolution halves with each level: 100, 50, 25, 12.5 pixels a centimetre.
    EXPECT_FLOAT_EQ(x, 100.0f / float(1 << level));
    EXPECT_FLOAT_EQ(y, 100.0f / float(1 << level));
    EXPECT_EQ(unit, RESUNIT_CENTIMETER);
    std::uint32_t length = 0;
    void *data = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_XMLPACKET, &length, &data));
    EXPECT_EQ(std::string(static_cast<char *>(data), length), xmp);
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_RICHTIFFIPTC, &length, &data));
    EXPECT_EQ(std::string(static_cast<char *>(data), length), iptc);
    char *text = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_COPYRIGHT, &text));
    EXPECT_STREQ(text, "(c) the test");
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &length, &data));
    EXPECT_STREQ(static_cast<char *>(data), "an ICC profile's bytes");
  }
}

// gdalinfo shows the pyramid of a georeferenced image where it shows the
// image, with its overviews, nodata value and metadata.
TEST(LevelForms, AGeoTiffsPyramidIsGeoreferencedAsItIs) {
  fixture::TempDir dir;
  const Samples k = kept_sources[1];
  write_samples(dir.file("plain.tif"), k, source_samples(k));
  // gdal_translate gives the plain source a coordinate system, corners, a nodata value and a
  // metadata item; 602 across 301 pixels and 526 down 263 make a pixel of 2 each way.
  const fixture::Output geo = fixture::output_of(
      {"gdal_translate", "-q", "-a_srs", "EPSG:32633", "-a_ullr", "500000",
       "6000000", "500602", "5999474", "-a_nodata", "7", "-mo", "SURVEY=north",
       "plain.tif", "a.tif"},
      dir.path());
  ASSERT_EQ(geo.status, 0) << geo.err;
  ASSERT_TRUE(fixture::run_batch_quietly(
                  direct_batch(dir, "a.tif", 2, "conv_", kept()))
                  .report.problems.empty());
  const auto info = [&](const std::string &name) {
    const fixture::Output out =
        fixture::output_of({"gdalinfo", dir.file(name)});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  };
  const std::string source = info("a.tif"), pyramid = info("conv_a.tif");
  // From the coordinate system to the corners, and the band's values.
  const auto part = [](const std::string &text, const std::string &from,
                       const std::string &to) {
    // The text from the first `from` up to the next `to` after it; empty when `from` is not found,
    // and the rest of the text when `to` is not found.
    const std::size_t start = text.find(from);
    return start == std::string::npos
               ? std::string()
               : text.substr(start, text.find(to, start) - start);
  };
  const std::string georeferencing =
      part(source, "Coordinate System is:", "Image Structure Metadata");
  // Asserted, so an empty section, as from gdalinfo failing, cannot pass the comparison below.
  ASSERT_NE(georeferencing.find("Origin = (500000.000000000000000"),
            std::string::npos)
      << source;
  EXPECT_NE(georeferencing.find("Pixel Size = (2.000000000000000"),
            std::string::npos);
  // The whole section is the same in the pyramid, from the coordinate system down to the corners.
  EXPECT_EQ(part(pyramid, "Coordinate System is:", "Image Structure Metadata"),
            georeferencing);
  EXPECT_NE(pyramid.find("SURVEY=north"), std::string::npos) << pyramid;
  EXPECT_NE(pyramid.find("NoData Value=7"), std::string::npos) << pyramid;
  EXPECT_NE(pyramid.find("Overviews: 150x131, 75x65"), std::string::npos)
      << pyramid;
}

TEST(LevelForms, ADescriptionOfAnotherFilesStructureIsNotCarried) {
  const struct {
    const char *description;
    bool carried;
  } cases[] = {
      {"a scan of page 4", true},
      {"ImageJ=1.53t\nimages=5\nchannels=5\nhyperstack=true\n", false},
      {"<?xml version=\"1.0\"?><OME xmlns=\"http://www.openmicroscopy.org/"
       "Schemas/OME/2016-06\"><Image ID=\"Image:0\"/></OME>",
       false},
      // Regression: OME-XML after a byte-order mark, or of a namespace
      // prefix, was carried, and tifffile then took the pyramid for the
      // source's OME series and could not read it.
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OME "
       "xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\"><Image "
       "ID=\"Image:0\"/></OME>",
       false},
      {"<?xml version=\"1.0\"?><ome:OME xmlns:ome=\"http://www."
       "openmicroscopy.org/Schemas/OME/2016-06\"><ome:Image ID=\"Image:0\"/>"
       "</ome:OME>",
       false},
      {"<?xml version=\"1.0\"?>\n<!-- made by a microscope -->\n<!DOCTYPE "
       "OME [<!ENTITY a \"<b>\">]>\n<OME><Image ID=\"Image:0\"/></OME>",
       false},
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       true},
      {"<OMEGA>a root of another name</OMEGA>", true},
      // Regression: tifffile's description of the array it wrote was
      // carried, and tifffile then read the pyramid as a series of that
      // shape.
      {"{\"shape\": [4000, 5000]}", false},
      {"{\"axes\": \"YX\", \"shape\" : [131, 150, 1]}", false},
      {"shape=(4000, 5000)", false},
      {"{\"note\": \"JSON of no shape\"}", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    fixture::TempDir dir;
    write_grey16_with_resolution(dir.file("a.tif"));
    {
      TiffHandle t(TIFFOpen(dir.file("a.tif").c_str(), "r+"));
      TIFFSetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, c.description);
      ASSERT_TRUE(TIFFRewriteDirectory(t.get()));
    }
    // Each layout writes under a prefix of its own name, so the two pyramids sit side by side.
    for (const LevelLayout layout : {LevelLayout::pages, LevelLayout::subifd}) {
      ASSERT_TRUE(fixture::run_batch_quietly(
                      direct_batch(dir, "a.tif", 1, layout_name(layout),
                                   kept(Rounding::floor, layout)))
                      .report.problems.empty());
      TiffHandle t(
          TIFFOpen(dir.file(std::string(layout_name(layout)) + "a.tif").c_str(),
                   "r"));
      char *text = nullptr;
      const bool has = TIFFGetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, &text);
      // tifffile takes the pages for the pyramid they are, and the SubIFDs
      // for its own OME series.
      const fixture::Output tf = fixture::output_of(
          {"/usr/bin/python3", "-c",
           "import sys, tifffile\n"
           "s = tifffile.TiffFile(sys.argv[1]).series[0]\n"
           "print(s.kind, len(s.levels), s.levels[-1].asarray().shape)",
           dir.file(std::string(layout_name(layout)) + "a.tif")});
      // Pages are read as a generic series of two levels and SubIFDs as an OME series; either way
      // the last level is 131 x 150.
      EXPECT_EQ(tf.out, layout == LevelLayout::pages ? "generic 2 (131, 150)\n"
                                                     : "ome 2 (131, 150)\n")
          << tf.err;
      if (layout == LevelLayout::pages) {
        // In pages the source's description is copied exactly as it stands, or not at all, by
        // case.
        EXPECT_EQ(has, c.carried);
        if (has) {
          EXPECT_STREQ(text, c.description);
        }
      } else {
        // The pyramid's own OME-XML, the source's words inside it.
        ASSERT_TRUE(has);
        // With SubIFDs the description is always the pyramid's own OME-XML; a carried description
        // appears in it as its Description element.
        EXPECT_EQ(std::string(text).find("<Description>") != std::string::npos,
                  c.carried)
            << text;
        // The ImageJ description's words never reach the OME-XML.
        EXPECT_EQ(std::string(text).find("images=5"), std::string::npos);
      }
    }
  }
}

// What an XML parser (Python's, which takes UTF-8 alone) reads of a
// pyramid's OME-XML: Interleaved, then the Description, if any.
const char *const ome_script = R"(
import sys, xml.etree.ElementTree as ElementTree
ns = '{http://www.openmicroscopy.org/Schemas/OME/2016-06}'
image = ElementTree.parse(sys.argv[1]).getroot().find(ns + 'Image')
out = image.find(ns + 'Pixels').get('Interleaved') + '\n'
if image.find(ns + 'Description') is not None:
    out += image.find(ns + 'Description').text + '\n'
sys.stdout.buffer.write(out.encode('utf-8'))
)";

// Regression: one sample was marked Interleaved, which OME readers take for
// RGB; a description that is not UTF-8 made OME-XML that does not parse.
TEST(LevelForms, TheOmeXmlParsesAndMarksOnlySamplesStoredTogetherInterleaved) {
  const struct {
    const char *what;
    const Samples &samples;
    const char *description; // none when null
    const char *parsed;      // Interleaved, and the Description
    bool noted;              // that the description is not UTF-8
  } cases[] = {
      {"grey", kept_sources[0], nullptr, "false\n", false},
      {"16-bit grey", kept_sources[1], nullptr, "false\n", false},
      {"RGB", kept_sources[2], nullptr, "true\n", false},
      {"RGB in separate planes", kept_sources[3], nullptr, "false\n", false},
      {"a description in UTF-8", kept_sources[0],
       "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9D\x84\x9E & <b>",
       "false\ncaf\xC3\xA9 \xE2\x98\x95 \xF0\x9D\x84\x9E & <b>\n", false},
      {"a description in Windows-1252", kept_sources[0],
       "caf\xE9 \x93quoted\x94 \x81",
       "false\ncaf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D \xC2\x81\n", true},
      {"a description of characters XML has not", kept_sources[0],
       "a\x01" "b\xEF\xBF\xBF" "c", "false\nabc\n", false},
      {"a description of a stray continuation byte", kept_sources[0],
       "x\xA0y", "false\nx\xC2\xA0y\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    write_samples(dir.file("a.tif"), c.samples, source_samples(c.samples));
    // Cases without a description leave the source without the tag.
    if (c.description) {
      TiffHandle t(TIFFOpen(dir.file("a.tif").c_str(), "r+"));
      TIFFSetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, c.description);
      ASSERT_TRUE(TIFFRewriteDirectory(t.get()));
    }
    const fixture::BatchOutcome made = fixture::run_batch_quietly(direct_batch(
        dir, "a.tif", 1, "conv_", kept(Rounding::floor, LevelLayout::subifd)));
    ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
    // The note may come among others; only whether it is there is checked.
    const bool noted =
        std::any_of(made.report.notes.begin(), made.report.notes.end(),
                    [](const std::string &note) {
                      return note.find("its description is not UTF-8 text") !=
                             std::string::npos;
                    });
    EXPECT_EQ(noted, c.noted);
    TiffHandle t(TIFFOpen(dir.file("conv_a.tif").c_str(), "r"));
    char *text = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, &text));
    // The OME-XML is written to a file, so Python parses the bytes exactly as they were written.
    fixture::write_bytes(dir.file("ome.xml"), text);
    const fixture::Output parsed = fixture::output_of(
        {"/usr/bin/python3", "-c", ome_script, dir.file("ome.xml")});
    // Interleaved is true only for more than one sample stored together; grey and separate planes
    // give false.
    EXPECT_EQ(parsed.out, c.parsed) << parsed.err;
  }
}

// Unknown values are usage errors; an image OME-XML cannot describe is
// not made, the batch goes on.
TEST(LevelForms, BadValuesAndImagesWithoutOmeXmlAreRefused) {
  fixture::TempDir dir;
  write_grey16_with_resolution(dir.file("b.tif"));
  {
    // A 64-bit unsigned integer grey image, for which OME-XML has no sample type.
    TiffHandle tif(TIFFOpen(dir.file("a.tif").c_str(), "w"));
    TIFF *t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 40);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 30);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 64);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // Every pixel holds the same value, written as 8-byte samples.
    std::vector<std::uint64_t> row(40, 1234567890123ull);
    for (std::uint32_t y = 0; y < 30; ++y)
      ASSERT_GE(TIFFWriteScanline(t, row.data(), y), 0);
  }
  for (const auto &[arguments, message] :
       {std::make_pair(std::vector<std::string>{"--samples", "rgb16"},
                       "the samples must be keep or rgb8, not 'rgb16'"),
        std::make_pair(std::vector<std::string>{"--rounding", "up"},
                       "the rounding must be floor or nearest, not 'up'"),
        std::make_pair(std::vector<std::string>{"--layout", "ome"},
                       "the layout must be pages, subifd or both, not 'ome'"),
        std::make_pair(
            std::vector<std::string>{"--layout", "both", "-e", "tools"},
            "--layout is for the direct engine; the tools engine makes 8-bit "
            "RGB levels, rounded down, as pages only"),
        std::make_pair(
            std::vector<std::string>{"--reduce", "mode", "-e", "tools"},
            "--reduce is for the direct engine; the tools engine makes 8-bit "
            "RGB levels, rounded down, as pages only")}) {
    std::vector<std::string> with_image = arguments;
    with_image.push_back("a.tif");
    const fixture::Output ran =
        fixture::run_queldor_batch(with_image, dir.path());
    // Status 2 is a usage error, given before any image is made.
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find(message), std::string::npos) << ran.err;
  }
  const fixture::Output ran = fixture::output_of(
      {QUELDOR_BATCH_PATH, "-l", "1", "--layout", "subifd", "a.tif", "b.tif"},
      dir.path());
  // Status 1 when an image fails; b.tif is still made and its name printed on standard output.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "conv_b.tif\n");
  EXPECT_NE(ran.err.find("queldor-batch: a.tif: cannot make its OME-XML: "
                         "OME-XML has no type for its samples: 64-bit "
                         "integers"),
            std::string::npos)
      << ran.err;
  // In pages, 64-bit samples are kept.
  const fixture::Output pages = fixture::output_of(
      {QUELDOR_BATCH_PATH, "-l", "1", "-p", "pages_", "a.tif"}, dir.path());
  EXPECT_EQ(pages.status, 0) << pages.err;
}
