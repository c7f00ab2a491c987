// Levels for labels (--reduce nearest, mode, min, max, median): each level is
// its rule applied to the level above, worked out here on its own from the
// file read back with libtiff, and holds no value directory 0 lacks; palette
// images keep their colour map and 1-bit images their one bit.

#include "pyramid/driver/batch.h"
#include "pyramid/halving.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <set>
#include <tiffio.h>
#include <vector>

namespace {

// These are the rules that pick existing values from a block rather than compute new ones. Mean is
// not among them and appears only in the single-block rows below.
const ReduceRule taking_rules[] = {ReduceRule::nearest, ReduceRule::mode,
                                   ReduceRule::min, ReduceRule::max,
                                   ReduceRule::median};

// A label image: regions of a few labels, with pixels of other labels
// strewn in, so that blocks of four hold majorities, pairs and ties.
struct Labels {
  const char *what;
  std::uint32_t width, height;
  std::uint16_t samples, bits, photometric;
  // Sample s of label `label` (0 to 6).
  std::uint64_t (*sample)(unsigned label, std::uint16_t s);
};

// Cuts the image into 5 x 3 blocks that cycle through labels 0 to 3, shifted by two labels for
// each band of rows. Where dot falls below 4 (4 of the 11 residues), one of labels 4 to 6 is
// strewn in. For example, (0, 0) has dot 0 and gets label 4, while (3, 0) has dot 9 and keeps
// region 0.
unsigned label_at(std::uint32_t x, std::uint32_t y) {
  const unsigned region = (x / 5 + 2 * (y / 3)) % 4;
  const unsigned dot = (x * x + 3 * y + x * y / 7) % 11;
  return dot < 4 ? 4 + dot % 3 : region;
}

// Each source maps labels 0 to 6 to sample values that fit its bit depth: 3 + 41 * 6 = 249 for 8
// bits, 2 * 6 + 1 = 13 for 4 bits. The 1-bit mask folds the seven labels into 0 and 1. All widths
// and heights are odd, so each halving drops a column and a row.
const Labels label_sources[] = {
    {"8-bit labels", 151, 97, 1, 8, PHOTOMETRIC_MINISBLACK,
     [](unsigned l, std::uint16_t) -> std::uint64_t { return 3 + 41 * l; }},
    {"16-bit labels", 149, 99, 1, 16, PHOTOMETRIC_MINISBLACK,
     [](unsigned l, std::uint16_t) -> std::uint64_t { return 1000 + 9001 * l; }},
    {"32-bit labels", 133, 71, 1, 32, PHOTOMETRIC_MINISBLACK,
     [](unsigned l, std::uint16_t) -> std::uint64_t {
       return 0x10000001u + 0x2345671u * l;
     }},
    {"RGB labels", 121, 67, 3, 8, PHOTOMETRIC_RGB,
     [](unsigned l, std::uint16_t s) -> std::uint64_t {
       return (l * 53 + s * 91 + (l * s) % 5) % 256;
     }},
    {"8-bit palette", 127, 65, 1, 8, PHOTOMETRIC_PALETTE,
     [](unsigned l, std::uint16_t) -> std::uint64_t { return 17 * l + 2; }},
    {"4-bit palette", 125, 63, 1, 4, PHOTOMETRIC_PALETTE,
     [](unsigned l, std::uint16_t) -> std::uint64_t { return 2 * l + 1; }},
    {"1-bit mask", 139, 77, 1, 1, PHOTOMETRIC_MINISBLACK,
     [](unsigned l, std::uint16_t) -> std::uint64_t { return l % 2; }},
    {"odd-sized 16-bit labels", 7, 5, 1, 16, PHOTOMETRIC_MINISBLACK,
     [](unsigned l, std::uint16_t) -> std::uint64_t { return 70 + 3 * l; }},
};

// Every sample of an image, pixel after pixel, as numbers.
struct Grid {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1;
  std::vector<std::uint64_t> values;

  // Returns a copy of pixel (x, y)'s samples, starting at (y * width + x) * samples.
  std::vector<std::uint64_t> pixel(std::uint32_t x, std::uint32_t y) const {
    const auto at = values.begin() + std::ptrdiff_t(
                                         (std::size_t(y) * width + x) * samples);
    return {at, at + samples};
  }
};

// Sample `index` of a row of samples of `bits` bits, as TIFF packs them.
std::uint64_t sample_in(const std::uint8_t *row, std::size_t index,
                        std::uint16_t bits) {
  if (bits >= 8) {
    std::uint64_t v = 0;
    for (std::uint16_t b = 0; b < bits / 8; ++b)
      // The machine's byte order, little-endian on every machine this runs.
      v |= std::uint64_t(row[index * (bits / 8) + b]) << (8 * b);
    return v;
  }
  // Below 8 bits, samples are packed from the high bit of each byte down, and a sample may not
  // straddle where the caller expects. For example, with 4 bits, index 3 covers bits 12 to 15,
  // which is the low nibble of byte 1.
  std::uint64_t v = 0;
  for (std::uint16_t b = 0; b < bits; ++b) {
    const std::size_t bit = index * bits + b;
    v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
  }
  return v;
}

void put_sample(std::uint8_t *row, std::size_t index, std::uint16_t bits,
                std::uint64_t v) {
  if (bits >= 8) {
    for (std::uint16_t b = 0; b < bits / 8; ++b)
      row[index * (bits / 8) + b] = std::uint8_t(v >> (8 * b));
    return;
  }
  // Only the one bits are ORed in, so the row must start zeroed; write_labels zeroes every byte
  // first.
  for (std::uint16_t b = 0; b < bits; ++b) {
    const std::size_t bit = index * bits + b;
    if (v >> (bits - 1 - b) & 1)
      row[bit / 8] = std::uint8_t(row[bit / 8] | (0x80 >> (bit % 8)));
  }
}

Grid source_grid(const Labels &k) {
  Grid g{k.width, k.height, k.samples, {}};
  for (std::uint32_t y = 0; y < k.height; ++y)
    for (std::uint32_t x = 0; x < k.width; ++x)
      for (std::uint16_t s = 0; s < k.samples; ++s)
        g.values.push_back(k.sample(label_at(x, y), s));
  return g;
}

void write_labels(const std::string &path, const Labels &k, const Grid &g) {
  fixture::SampleImage image;
  image.width = k.width;
  image.height = k.height;
  image.samples = k.samples;
  image.bits = k.bits;
  image.photometric = k.photometric;
  // Each row is rounded up to whole bytes, so a row starts on a byte boundary. For example, 139
  // one-bit samples take (139 + 7) / 8 = 18 bytes.
  const std::size_t row = (std::size_t(k.width) * k.samples * k.bits + 7) / 8;
  image.bytes.assign(row * k.height, 0);
  for (std::uint32_t y = 0; y < k.height; ++y)
    for (std::size_t i = 0; i < std::size_t(k.width) * k.samples; ++i)
      put_sample(&image.bytes[y * row], i, k.bits,
                 g.values[y * std::size_t(k.width) * k.samples + i]);
  fixture::write_samples(path, image);
}

// The current directory's samples, read tile by tile.
Grid read_grid(TIFF *t) {
  Grid g;
  std::uint32_t tw = 0, th = 0;
  std::uint16_t bits = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &g.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &g.height);
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &g.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  g.values.assign(std::size_t(g.width) * g.height * g.samples, 0);
  // Edge tiles are read whole, and the loops below keep only the part inside the image.
  std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
  const std::size_t row = std::size_t(TIFFTileRowSize(t));
  for (std::uint32_t y = 0; y < g.height; y += th)
    for (std::uint32_t x = 0; x < g.width; x += tw) {
      if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) {
        ADD_FAILURE() << "cannot read the tile at " << x << "," << y;
        // Records the failure and returns the grid filled so far, so the caller's comparisons fail
        // rather than hang.
        return g;
      }
      for (std::uint32_t r = 0; r < th && y + r < g.height; ++r)
        for (std::uint32_t c = 0; c < tw && x + c < g.width; ++c)
          for (std::uint16_t s = 0; s < g.samples; ++s)
            g.values[((std::size_t(y) + r) * g.width + x + c) * g.samples + s] =
                sample_in(&tile[r * row], std::size_t(c) * g.samples + s, bits);
    }
  return g;
}

// The rule, worked out the plain way: the most frequent pixel by counting
// them in a map, the median by sorting.
std::vector<std::uint64_t>
rule_of(ReduceRule rule, const std::vector<std::vector<std::uint64_t>> &four) {
  // Nearest takes the upper-left pixel. Mode counts whole pixels, and a tie goes to the first of
  // upper left, upper right, lower left, lower right. The other rules sort each sample's four
  // values and take v[0] for min, v[3] for max, and v[1], the lower middle, for median. For
  // example, 40, 10, 30, 20 sorts to 10, 20, 30, 40, and the median is 20.
  if (rule == ReduceRule::nearest)
    return four[0];
  if (rule == ReduceRule::mode) {
    std::map<std::vector<std::uint64_t>, int> counts;
    for (const auto &p : four)
      ++counts[p];
    int most = 0;
    for (const auto &[p, n] : counts)
      most = std::max(most, n);
    for (const auto &p : four) // in order, the upper left first
      if (counts[p] == most)
        return p;
  }
  std::vector<std::uint64_t> out;
  for (std::size_t s = 0; s < four[0].size(); ++s) {
    std::vector<std::uint64_t> v;
    for (const auto &p : four)
      v.push_back(p[s]);
    std::sort(v.begin(), v.end());
    out.push_back(rule == ReduceRule::min   ? v[0]
                  : rule == ReduceRule::max ? v[3]
                                            : v[1]);
  }
  return out;
}

Grid reduced(ReduceRule rule, const Grid &above) {
  // Halving rounds down, so an odd last column or row is left out. For example, 151 x 97 becomes
  // 75 x 48.
  Grid g{above.width / 2, above.height / 2, above.samples, {}};
  for (std::uint32_t y = 0; y < g.height; ++y)
    for (std::uint32_t x = 0; x < g.width; ++x) {
      const auto p = rule_of(rule, {above.pixel(2 * x, 2 * y),
                                    above.pixel(2 * x + 1, 2 * y),
                                    above.pixel(2 * x, 2 * y + 1),
                                    above.pixel(2 * x + 1, 2 * y + 1)});
      g.values.insert(g.values.end(), p.begin(), p.end());
    }
  return g;
}

// Whether every pixel of `level` is one of `full`'s (rules that take whole
// pixels), or every sample one of the same sample's values in `full`.
bool values_within(const Grid &level, const Grid &full, bool whole_pixels) {
  std::set<std::vector<std::uint64_t>> pixels;
  std::vector<std::set<std::uint64_t>> samples(full.samples);
  for (std::uint32_t y = 0; y < full.height; ++y)
    for (std::uint32_t x = 0; x < full.width; ++x) {
      const auto p = full.pixel(x, y);
      pixels.insert(p);
      for (std::size_t s = 0; s < p.size(); ++s)
        samples[s].insert(p[s]);
    }
  for (std::uint32_t y = 0; y < level.height; ++y)
    for (std::uint32_t x = 0; x < level.width; ++x) {
      const auto p = level.pixel(x, y);
      if (whole_pixels && !pixels.count(p))
        return false;
      for (std::size_t s = 0; s < p.size(); ++s)
        if (!samples[s].count(p[s]))
          return false;
    }
  return true;
}

// Holds what every level must share with directory 0: photometric, samples per pixel, bit depth
// and colour map.
struct Form {
  std::uint16_t photometric = 0, samples = 0, bits = 0;
  std::vector<std::uint16_t> colours; // the colour map, red, green, blue
  bool operator==(const Form &o) const {
    return photometric == o.photometric && samples == o.samples &&
           bits == o.bits && colours == o.colours;
  }
};

Form form_of(TIFF *t) {
  Form f;
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &f.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &f.bits);
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  // A colour map has 1 << bits entries per channel. For example, a 4-bit palette stores 16 each of
  // red, green and blue, 48 in all.
  if (f.photometric == PHOTOMETRIC_PALETTE &&
      TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
    for (const std::uint16_t *map : {r, g, b})
      f.colours.insert(f.colours.end(), map, map + (1u << f.bits));
  return f;
}

// Uses the direct engine. Levels keep directory 0's samples instead of becoming 8-bit RGB, and
// tiles are 32 pixels, so larger levels span several tiles with partial ones at the edges.
BatchSettings label_batch(const fixture::TempDir &dir, ReduceRule rule,
                          int levels, int threads = 1) {
  BatchSettings settings =
      same_folder_batch(levels, dir.path(), {"a.tif"}, "conv_");
  settings.engine = EngineChoice::direct;
  settings.form.samples = LevelSamples::keep;
  settings.form.reduce = rule;
  settings.form.tile_side = 32;
  settings.threads = threads;
  return settings;
}

// The 7 x 5 source halves only to 3 x 2 and then 1 x 1. The others take four levels, for example
// 121 x 67 to 60 x 33, 30 x 16, 15 x 8 and 7 x 4.
int levels_of(const Labels &k) { return k.width < 16 ? 2 : 4; }

} // namespace

TEST(ReduceModes, EachLevelIsItsRuleOfTheLevelAboveWithinDirectory0sValues) {
  for (const Labels &k : label_sources)
    for (const ReduceRule rule : taking_rules) {
      SCOPED_TRACE(std::string(k.what) + ", " + reduce_name(rule));
      fixture::TempDir dir;
      const Grid source = source_grid(k);
      write_labels(dir.file("a.tif"), k, source);
      const fixture::BatchOutcome made =
          fixture::run_batch_quietly(label_batch(dir, rule, levels_of(k)));
      ASSERT_TRUE(made.report.problems.empty()) << made.trace;
      // gtest builds the message only on failure, when notes has at least one entry to index.
      EXPECT_TRUE(made.report.notes.empty()) << made.report.notes[0];
      TiffHandle t(TIFFOpen(dir.file("conv_a.tif").c_str(), "r"));
      ASSERT_TRUE(t);
      const Form full = form_of(t.get());
      const Grid top = read_grid(t.get());
      // Directory 0 must hold the source's samples unchanged, value for value.
      ASSERT_EQ(top.values, source.values);
      Grid above = top;
      for (int level = 1; level <= levels_of(k); ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        ASSERT_TRUE(TIFFReadDirectory(t.get()));
        EXPECT_EQ(form_of(t.get()), full) << "not directory 0's samples";
        const Grid here = read_grid(t.get());
        // Each level is checked against the rule applied to the level read back from the file, not
        // to this test's own previous result, so a wrong level fails alone instead of carrying
        // into every level below it.
        EXPECT_EQ(here.values, reduced(rule, above).values);
        // Checks against directory 0, not the level above, so values may not drift away from the
        // source over many levels.
        EXPECT_TRUE(values_within(here, top,
                                  rule == ReduceRule::nearest ||
                                      rule == ReduceRule::mode));
        above = here;
      }
    }
}

// The engine's threads decode and encode; the reduction is the same bytes
// whatever their number.
TEST(ReduceModes, TheFileIsTheSameWhateverTheThreads) {
  // Uses the RGB labels and the 1-bit mask, each converted once with one thread and once with
  // eight, with deflate compression. The two files must match byte for byte.
  for (const Labels &k : {label_sources[3], label_sources[6]})
    for (const ReduceRule rule : {ReduceRule::mode, ReduceRule::median}) {
      SCOPED_TRACE(std::string(k.what) + ", " + reduce_name(rule));
      std::string bytes[2];
      for (int i = 0; i < 2; ++i) {
        fixture::TempDir dir;
        write_labels(dir.file("a.tif"), k, source_grid(k));
        BatchSettings settings = label_batch(dir, rule, 3, i == 0 ? 1 : 8);
        settings.form.compression = Compression::deflate;
        ASSERT_TRUE(fixture::run_batch_quietly(settings).report.problems.empty());
        bytes[i] = fixture::read_bytes(dir.file("conv_a.tif"));
      }
      EXPECT_FALSE(bytes[0].empty());
      // Compared with == so that a failure does not print both files.
      EXPECT_TRUE(bytes[0] == bytes[1]);
    }
}

// The block rules themselves, at their edges: ties, pairs, whole pixels.
TEST(ReduceModes, TheRulesOfOneBlock) {
  const struct {
    const char *what;
    ReduceRule rule;
    PixelSamples kind;
    // The block's pixels: upper left, upper right, lower left, lower right,
    // each of kind.samples 8-bit samples.
    std::vector<std::uint8_t> four;
    std::vector<std::uint8_t> taken;
  } rows[] = {
      {"mode, a pair beats the upper left", ReduceRule::mode, {1, 8, 1},
       {1, 2, 3, 2}, {2}},
      {"mode, two pairs: the upper left's", ReduceRule::mode, {1, 8, 1},
       {4, 9, 9, 4}, {4}},
      {"mode, all differ: the upper left", ReduceRule::mode, {1, 8, 1},
       {5, 6, 7, 8}, {5}},
      {"mode, three of four", ReduceRule::mode, {1, 8, 1}, {5, 7, 7, 7}, {7}},
      {"mode compares whole pixels", ReduceRule::mode, {2, 8, 1},
       {1, 9, 2, 9, 1, 8, 2, 9}, {2, 9}},
      {"nearest takes the upper left", ReduceRule::nearest, {2, 8, 1},
       {1, 2, 3, 4, 3, 4, 3, 4}, {1, 2}},
      {"median, the lower middle", ReduceRule::median, {1, 8, 1},
       {40, 10, 30, 20}, {20}},
      {"median of each sample", ReduceRule::median, {2, 8, 1},
       {1, 200, 4, 100, 3, 50, 2, 150}, {2, 100}},
      {"min of each sample", ReduceRule::min, {2, 8, 1},
       {1, 200, 4, 100, 3, 50, 2, 150}, {1, 50}},
      {"max of each sample", ReduceRule::max, {2, 8, 1},
       {1, 200, 4, 100, 3, 50, 2, 150}, {4, 200}},
      {"signed min", ReduceRule::min, {1, 8, 2}, {0x7F, 0x80, 0x01, 0xFF},
       {0x80}},
      {"palette indices by the mean: the upper left", ReduceRule::mean,
       {1, 8, 1, true}, {9, 200, 200, 200}, {9}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Splits the four pixels into a two-pixel upper row and a two-pixel lower row, and halve_rows
    // makes one output pixel from them.
    const std::size_t pixel = row.kind.pixel_bytes();
    const std::vector<std::uint8_t> upper(row.four.begin(),
                                          row.four.begin() + 2 * pixel),
        lower(row.four.begin() + 2 * pixel, row.four.end());
    std::vector<std::uint8_t> out(pixel);
    // The last row shows that mean on palette indices takes the upper left: for 9, 200, 200, 200,
    // the expected result is 9, not the average, 152.
    halve_rows(row.kind, {row.rule, Rounding::floor}, upper.data(),
               lower.data(), 1, out.data());
    EXPECT_EQ(out, row.taken);
  }
  // A NaN among floating-point samples gives one of the four, never another
  // value.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The upper row is 2.5 and NaN, the lower row -1 and 7. v != v is true only for NaN, so any
  // result outside these four values fails.
  const float up[2] = {2.5f, nan}, down[2] = {-1.0f, 7.0f};
  for (const ReduceRule rule : {ReduceRule::min, ReduceRule::max,
                                ReduceRule::median}) {
    float v = 0;
    halve_rows({1, 32, 3}, {rule, Rounding::floor},
               reinterpret_cast<const std::uint8_t *>(up),
               reinterpret_cast<const std::uint8_t *>(down), 1,
               reinterpret_cast<std::uint8_t *>(&v));
    EXPECT_TRUE(v == 2.5f || v == -1.0f || v == 7.0f || v != v)
        << reduce_name(rule) << " gave " << v;
  }
}
