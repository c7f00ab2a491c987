// The direct engine's compressed pyramids and tile sizes: the same samples
// as the uncompressed pyramid (or near them, for JPEG and lossy WebP), the
// same bytes whatever the thread count, and files the readers open.

#include "pyramid/driver/batch.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/tile_codec.h"

#include "tiff_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

struct Smooth {
  const char *what;
  std::uint32_t width, height;
  std::uint16_t samples = 3, bits = 8;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  bool separate_planes = false;
};

// A slowly changing image, as photographs and scans are: what lossy codecs
// are made for (noise does not compress).
double smooth(std::uint32_t x, std::uint32_t y, std::uint32_t s) {
  return 0.5 + 0.4 * std::sin(x / 37.0 + s) * std::cos(y / 53.0 - s);
}

void write_smooth(const std::string &path, const Smooth &src) {
  fixture::SampleImage image{src.width, src.height, src.samples, src.bits,
                             src.format, src.photometric, {}};
  if (src.samples == 4 && src.photometric == PHOTOMETRIC_RGB)
    image.extra = EXTRASAMPLE_UNASSALPHA;
  image.separate_planes = src.separate_planes;
  image.bytes.resize(std::size_t(src.width) * src.height * src.samples *
                     (src.bits / 8));
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      for (std::uint32_t s = 0; s < src.samples; ++s) {
        const double v = smooth(x, y, s);
        const std::size_t i = (std::size_t(y) * src.width + x) * src.samples + s;
        if (src.format == SAMPLEFORMAT_IEEEFP)
          reinterpret_cast<float *>(image.bytes.data())[i] = float(v);
        else if (src.bits == 16)
          reinterpret_cast<std::uint16_t *>(image.bytes.data())[i] =
              std::uint16_t(v * 65535);
        else
          image.bytes[i] = std::uint8_t(v * 255);
      }
  fixture::write_samples(path, image);
}

// The smooth 8-bit RGB image in tiles of `side`, compressed as asked (JPEG
// as YCbCr 2 x 2, as libvips and this engine store it).
void write_tiled(const std::string &path, std::uint32_t width,
                 std::uint32_t height, std::uint16_t compression,
                 std::uint32_t side, std::uint16_t predictor = PREDICTOR_NONE) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tif);
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
  TIFFSetField(t, TIFFTAG_TILELENGTH, side);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 75);
  } else {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  }
  if (predictor != PREDICTOR_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
  std::vector<std::uint8_t> tile(std::size_t(side) * side * 3);
  for (std::uint32_t y = 0; y < height; y += side)
    for (std::uint32_t x = 0; x < width; x += side) {
      for (std::uint32_t r = 0; r < side; ++r)
        for (std::uint32_t c = 0; c < side; ++c)
          for (std::uint32_t s = 0; s < 3; ++s)
            tile[(std::size_t(r) * side + c) * 3 + s] =
                std::uint8_t(smooth(x + c, y + r, s) * 255);
      ASSERT_GE(TIFFWriteTile(t, tile.data(), x, y, 0, 0), 0);
    }
}

// Each tile of directory 0 as it is stored.
std::vector<std::string> raw_tiles(const std::string &path) {
  std::vector<std::string> tiles;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif) {
    ADD_FAILURE() << path << " cannot be read";
    return tiles;
  }
  for (std::uint32_t i = 0; i < TIFFNumberOfTiles(tif.get()); ++i) {
    std::string tile(std::size_t(TIFFGetStrileByteCount(tif.get(), i)), '\0');
    TIFFReadRawTile(tif.get(), i, tile.data(), tmsize_t(tile.size()));
    tiles.push_back(tile);
  }
  return tiles;
}

// Every directory's samples inside the image as libtiff decodes them, tile
// by tile; RGB for JPEG's YCbCr; none for a directory in separate planes,
// whose tiles hold one sample each. (Lossless WebP keeps no colour where
// the alpha is 0, as in the padding past the image's edge.)
std::vector<std::vector<std::uint8_t>> decoded(const std::string &path) {
  std::vector<std::vector<std::uint8_t>> all;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif) {
    ADD_FAILURE() << path << " cannot be read";
    return all;
  }
  TIFF *t = tif.get();
  do {
    std::uint16_t compression = 0, photometric = 0, bits = 0, spp = 0;
    std::uint32_t width = 0, height = 0, tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    if (planar == PLANARCONFIG_SEPARATE && spp > 1) {
      all.emplace_back();
      continue;
    }
    const std::size_t pixel = std::size_t(bits) * spp / 8;
    std::vector<std::uint8_t> samples;
    std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
    for (std::uint32_t y = 0; y < height; y += th)
      for (std::uint32_t x = 0; x < width; x += tw) {
        if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) {
          ADD_FAILURE() << path << ": the tile at " << x << "," << y
                        << " cannot be decoded";
          return all;
        }
        for (std::uint32_t r = 0; r < std::min(th, height - y); ++r) {
          const auto row = tile.begin() + std::ptrdiff_t(r * tw * pixel);
          samples.insert(samples.end(), row,
                         row + std::ptrdiff_t(std::min(tw, width - x) * pixel));
        }
      }
    all.push_back(std::move(samples));
  } while (TIFFReadDirectory(t));
  return all;
}

// Where two decoded directories first differ, for the failure message.
std::string first_difference(const std::vector<std::uint8_t> &a,
                             const std::vector<std::uint8_t> &b) {
  if (a.size() != b.size())
    return std::to_string(a.size()) + " bytes against " +
           std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) +
             " against " + std::to_string(b[i]);
  return "none";
}

double psnr(const std::vector<std::uint8_t> &a,
            const std::vector<std::uint8_t> &b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

BatchReport make(const fixture::TempDir &dir, const std::string &prefix,
                 const PyramidForm &form, int levels, int threads = 2) {
  BatchSettings settings =
      same_folder_batch(levels, dir.path(), {"a.tif"}, prefix);
  settings.engine = EngineChoice::direct;
  settings.form = form;
  settings.threads = threads;
  return fixture::run_batch_quietly(settings).report;
}

PyramidForm form(Compression compression, int quality = 85,
                 bool lossless = false, std::uint32_t side = tile_side) {
  PyramidForm f;
  f.compression = compression;
  f.quality = quality;
  f.lossless = lossless;
  f.tile_side = side;
  return f;
}

} // namespace

TEST(Compressed, LosslessFormsHoldTheSamplesOfTheUncompressedPyramid) {
  const Smooth rgb{"8-bit RGB", 700, 530};
  const Smooth grey16{"16-bit grey", 300, 290, 1, 16, SAMPLEFORMAT_UINT,
                      PHOTOMETRIC_MINISBLACK};
  const Smooth rgba{"RGBA", 300, 290, 4};
  const Smooth float32{"32-bit float grey", 300, 290, 1, 32,
                       SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK};
  const struct {
    Smooth source;
    PyramidForm form;
    int levels;
  } cases[] = {
      {rgb, form(Compression::lzw), 2},
      {rgb, form(Compression::deflate), 2},
      {rgb, form(Compression::zstd), 2},
      {rgb, form(Compression::webp, 85, true), 2},
      {rgb, form(Compression::deflate, 85, false, 64), 3},
      {rgb, form(Compression::zstd, 85, false, 512), 1},
      {grey16, form(Compression::lzw), 1},
      {grey16, form(Compression::zstd), 1},
      {rgba, form(Compression::deflate), 1},
      {rgba, form(Compression::webp, 85, true), 1},
      // libtiff's RGBA read takes no floating point: directory 0 alone.
      {float32, form(Compression::deflate), 0},
      {float32, form(Compression::lzw, 85, false, 128), 0},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(c.source.what) + ", " +
                             compression_name(c.form.compression) + ", " +
                             std::to_string(c.form.tile_side);
    SCOPED_TRACE(what);
    fixture::TempDir dir;
    write_smooth(dir.file("a.tif"), c.source);
    PyramidForm plain = c.form;
    plain.compression = Compression::none;
    plain.lossless = false;
    const BatchReport uncompressed = make(dir, "plain_", plain, c.levels);
    const BatchReport compressed = make(dir, "packed_", c.form, c.levels);
    ASSERT_TRUE(uncompressed.problems.empty()) << describe(uncompressed);
    ASSERT_TRUE(compressed.problems.empty()) << describe(compressed);
    const auto expected = decoded(dir.file("plain_a.tif"));
    const auto got = decoded(dir.file("packed_a.tif"));
    ASSERT_EQ(got.size(), std::size_t(c.levels + 1));
    for (std::size_t d = 0; d < got.size(); ++d)
      EXPECT_TRUE(got[d] == expected[d])
          << "directory " << d << " differs at "
          << first_difference(got[d], expected[d]);
    EXPECT_LT(fixture::read_bytes(dir.file("packed_a.tif")).size(),
              fixture::read_bytes(dir.file("plain_a.tif")).size());
  }
}

TEST(Compressed, LossyFormsComeCloseToTheUncompressedPyramid) {
  const struct {
    Smooth source;
    PyramidForm form;
  } cases[] = {
      {{"8-bit RGB", 700, 530}, form(Compression::jpeg, 90)},
      {{"8-bit grey", 520, 300, 1, 8, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_MINISBLACK},
       form(Compression::jpeg, 90)},
      {{"8-bit RGB", 700, 530}, form(Compression::webp, 90)},
      {{"RGBA", 400, 300, 4}, form(Compression::webp, 90)},
      {{"8-bit RGB", 700, 530}, form(Compression::jpeg, 90, false, 128)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.source.what) + ", " +
                 compression_name(c.form.compression));
    fixture::TempDir dir;
    write_smooth(dir.file("a.tif"), c.source);
    PyramidForm plain = c.form;
    plain.compression = Compression::none;
    ASSERT_TRUE(make(dir, "plain_", plain, 2).problems.empty());
    const BatchReport lossy = make(dir, "lossy_", c.form, 2);
    ASSERT_TRUE(lossy.problems.empty()) << describe(lossy);
    for (int d = 0; d < 3; ++d) {
      const auto expected = fixture::read_rgb(dir.file("plain_a.tif"), d);
      const auto got = fixture::read_rgb(dir.file("lossy_a.tif"), d);
      ASSERT_EQ(got.size(), expected.size()) << "directory " << d;
      EXPECT_GE(psnr(got, expected), 35.0) << "directory " << d;
    }
  }
}

// Threads encode tiles in any order, and tile and reduce each a run of
// columns; the writer places the tiles in one order. Each thread keeps its
// encoder for every level, so with small tiles one takes hundreds, a
// different share of them for each thread count.
TEST(Compressed, TheFileIsTheSameWhateverTheThreadCount) {
  const auto kept = [](Compression c, ReduceRule rule, std::uint32_t side) {
    PyramidForm f = form(c, 85, false, side);
    f.samples = LevelSamples::keep;
    f.reduce = rule;
    f.rounding = Rounding::nearest;
    return f;
  };
  const struct {
    Smooth source;
    std::vector<PyramidForm> forms;
  } cases[] = {
      {{"8-bit RGB", 1100, 900},
       {form(Compression::none), form(Compression::lzw),
        form(Compression::deflate), form(Compression::zstd),
        form(Compression::jpeg), form(Compression::webp),
        form(Compression::lzw, 85, false, 32),
        form(Compression::deflate, 85, false, 32),
        form(Compression::zstd, 85, false, 32),
        form(Compression::jpeg, 85, false, 32),
        form(Compression::webp, 85, true, 32)}},
      // Sizes no run of columns or band divides, levels of other samples.
      {{"16-bit RGB", 1237, 771, 3, 16},
       {kept(Compression::none, ReduceRule::mean, 64),
        kept(Compression::zstd, ReduceRule::median, 128)}},
      {{"8-bit grey", 2049, 333, 1, 8, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_MINISBLACK},
       {form(Compression::none, 85, false, 64),
        kept(Compression::none, ReduceRule::mode, 32)}},
  };
  for (const auto &c : cases)
    for (const PyramidForm &f : c.forms) {
      SCOPED_TRACE(std::string(c.source.what) + ", " +
                   compression_name(f.compression) + ", tiles of " +
                   std::to_string(f.tile_side));
      fixture::TempDir dir;
      write_smooth(dir.file("a.tif"), c.source);
      ASSERT_TRUE(make(dir, "one_", f, 3, 1).problems.empty());
      for (int threads : {2, 8}) {
        ASSERT_TRUE(make(dir, "more_", f, 3, threads).problems.empty());
        EXPECT_TRUE(fixture::read_bytes(dir.file("one_a.tif")) ==
                    fixture::read_bytes(dir.file("more_a.tif")))
            << threads << " threads";
      }
    }
}

// Images made at once share the threads; each file is as when made alone.
TEST(Compressed, ImagesMadeAtOnceAreEachAsAlone) {
  fixture::TempDir dir;
  const std::vector<std::string> names = {"a.tif", "b.tif", "c.tif"};
  for (const std::string &name : names)
    write_smooth(dir.file(name), {"8-bit RGB", 900, 700});
  for (const auto &[prefix, jobs, threads] :
       {std::make_tuple("alone_", 1, 1), std::make_tuple("together_", 3, 4)}) {
    BatchSettings settings = same_folder_batch(2, dir.path(), names, prefix);
    settings.engine = EngineChoice::direct;
    settings.form = form(Compression::zstd, 85, false, 128);
    settings.jobs = jobs;
    settings.threads = threads;
    const BatchReport report = fixture::run_batch_quietly(settings).report;
    ASSERT_TRUE(report.problems.empty()) << describe(report);
  }
  for (const std::string &name : names)
    EXPECT_TRUE(fixture::read_bytes(dir.file("alone_" + name)) ==
                fixture::read_bytes(dir.file("together_" + name)))
        << name;
}

TEST(Compressed, ReadersOpenTheFiles) {
  fixture::TempDir dir;
  write_smooth(dir.file("a.tif"), {"8-bit RGB", 1030, 700});
  const struct {
    PyramidForm form;
    bool openslide; // OpenSlide takes no WebP
  } cases[] = {
      {form(Compression::jpeg), true},
      {form(Compression::deflate), true},
      {form(Compression::lzw, 85, false, 512), true},
      {form(Compression::zstd), true},
      {form(Compression::webp), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(compression_name(c.form.compression));
    ASSERT_TRUE(make(dir, "conv_", c.form, 2).problems.empty());
    const std::string pyramid = dir.file("conv_a.tif");
    // tiffinfo cannot show subsampled YCbCr tiles (libvips' neither).
    const bool ycbcr = c.form.compression == Compression::jpeg;
    const fixture::Output info = fixture::output_of(
        ycbcr ? std::vector<std::string>{"tiffinfo", pyramid}
              : std::vector<std::string>{"tiffinfo", "-D", pyramid});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "");
    const fixture::Output vips = fixture::output_of(
        {"vips", "avg", pyramid + "[page=2]"});
    EXPECT_EQ(vips.status, 0) << vips.err;
    EXPECT_EQ(vips.err, "");
    const fixture::Output gdal = fixture::output_of({"gdalinfo", pyramid});
    EXPECT_EQ(gdal.status, 0) << gdal.err;
    EXPECT_NE(gdal.out.find("Overviews: 515x350, 257x175"), std::string::npos)
        << gdal.out;
    if (!c.openslide)
      continue;
    const fixture::Output slide =
        fixture::output_of({"openslide-show-properties", pyramid});
    EXPECT_EQ(slide.status, 0) << slide.err;
    EXPECT_NE(slide.out.find("openslide.level-count: '3'"), std::string::npos)
        << slide.out;
  }
}

namespace {

// Where each directory's tiles lie in the file: the first byte of the
// first and the end of the last.
std::vector<std::pair<std::uint64_t, std::uint64_t>>
tile_spans(const std::string &path) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif) {
    ADD_FAILURE() << path << " cannot be read";
    return spans;
  }
  do {
    std::uint64_t first = UINT64_MAX, end = 0;
    for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tif.get()); ++t) {
      const std::uint64_t at = TIFFGetStrileOffset(tif.get(), t);
      first = std::min(first, at);
      end = std::max(end, at + TIFFGetStrileByteCount(tif.get(), t));
    }
    spans.emplace_back(first, end);
  } while (TIFFReadDirectory(tif.get()));
  return spans;
}

} // namespace

// Regression: directory 0's tiles came first, and GDAL's check of a
// cloud-optimized GeoTIFF refused every pyramid in the chain of pages. Each
// directory's tiles now follow the head whole, the smallest level's first,
// in every compression and for tiles copied from the source.
TEST(Compressed, PagesAreACloudOptimizedGeoTiffInEveryCompression) {
  const struct {
    const char *what;
    PyramidForm form;
    std::uint16_t stored; // the source in 256 tiles of this compression
  } cases[] = {
      {"none", form(Compression::none), 0},
      {"lzw", form(Compression::lzw), 0},
      {"deflate", form(Compression::deflate), 0},
      {"zstd", form(Compression::zstd), 0},
      {"jpeg", form(Compression::jpeg), 0},
      {"webp", form(Compression::webp), 0},
      {"lossless webp in 512 tiles", form(Compression::webp, 85, true, 512),
       0},
      {"deflate, directory 0 the source's own tiles",
       form(Compression::deflate), COMPRESSION_ADOBE_DEFLATE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    if (c.stored)
      write_tiled(dir.file("a.tif"), 1300, 1100, c.stored, 256,
                  PREDICTOR_HORIZONTAL);
    else
      write_smooth(dir.file("a.tif"), {"8-bit RGB", 1300, 1100});
    ASSERT_TRUE(make(dir, "conv_", c.form, 3).problems.empty());
    // The work file the tiles waited in is gone.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
    const std::string pyramid = dir.file("conv_a.tif");
    const fixture::Output check = fixture::output_of(
        {"/usr/bin/python3",
         "/usr/lib/python3/dist-packages/osgeo_utils/samples/"
         "validate_cloud_optimized_geotiff.py",
         "--full-check=yes", pyramid});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("is a valid cloud optimized GeoTIFF"),
              std::string::npos)
        << check.out;
    // GDAL took the levels as overviews, so it checked their order.
    const fixture::Output gdal = fixture::output_of({"gdalinfo", pyramid});
    EXPECT_NE(gdal.out.find("Overviews: 650x550, 325x275, 162x137"),
              std::string::npos)
        << gdal.out;
    // Beyond the first tile of each, which is all GDAL looks at: each
    // directory's tiles lie together, after the next one's.
    const auto spans = tile_spans(pyramid);
    ASSERT_EQ(spans.size(), 4u);
    for (std::size_t d = 0; d + 1 < spans.size(); ++d)
      EXPECT_LE(spans[d + 1].second, spans[d].first) << "directory " << d;
    EXPECT_EQ(spans[0].second, fixture::read_bytes(pyramid).size());
    EXPECT_EQ(raw_tiles(pyramid) == raw_tiles(dir.file("a.tif")),
              c.stored != 0);
  }
}

namespace {

PyramidForm without_fallback(PyramidForm form) {
  form.fallback = Compression::none;
  return form;
}

} // namespace

// With no fallback, a source whose samples the codec cannot hold is an
// image not made, named with the option and the layout; the other images
// are made.
TEST(Compressed, ASourceTheCodecCannotHoldIsNotMadeWithoutAFallback) {
  const struct {
    Smooth source;
    PyramidForm form;
    const char *reason;
  } cases[] = {
      // Regression: "holds 1 sample of 8 bits in separate planes".
      {{"RGB in separate planes", 100, 80, 3, 8, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_RGB, true},
       form(Compression::jpeg),
       "--compression jpeg takes 8-bit grey or RGB samples stored together; "
       "the image holds 3 samples of 8 bits in separate planes (RGB)"},
      {{"16-bit RGB", 100, 80, 3, 16}, form(Compression::jpeg),
       "--compression jpeg takes 8-bit grey or RGB samples stored together; "
       "the image holds 3 samples of 16 bits (RGB)"},
      {{"RGBA", 100, 80, 4}, form(Compression::jpeg),
       "--compression jpeg takes 8-bit grey or RGB samples stored together; "
       "the image holds 4 samples of 8 bits"},
      {{"float", 100, 80, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK},
       form(Compression::webp),
       "--compression webp takes 8-bit RGB or RGBA samples stored together; "
       "the image holds 1 sample of 32 bits (floating point, grey)"},
      {{"8-bit grey", 100, 80, 1, 8, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_MINISBLACK},
       form(Compression::webp),
       "--compression webp takes 8-bit RGB or RGBA samples stored together; "
       "the image holds 1 sample of 8 bits (grey)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.what);
    fixture::TempDir dir;
    write_smooth(dir.file("a.tif"), c.source);
    write_smooth(dir.file("b.tif"), {"8-bit RGB", 100, 80});
    BatchSettings settings =
        same_folder_batch(0, dir.path(), {"a.tif", "b.tif"}, "conv_");
    settings.engine = EngineChoice::direct;
    settings.form = without_fallback(c.form);
    const BatchReport report = fixture::run_batch_quietly(settings).report;
    ASSERT_EQ(report.problems.size(), 1u) << describe(report);
    EXPECT_EQ(report.problems[0].reason.rfind(c.reason, 0), 0u)
        << report.problems[0].reason;
    EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_b.tif")});
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"a.tif", "b.tif", "conv_b.tif"}));
  }
}

namespace {

// Each directory's Compression tag.
std::vector<std::uint16_t> compressions(const std::string &path) {
  std::vector<std::uint16_t> found;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif)
    return found;
  do {
    std::uint16_t compression = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    found.push_back(compression);
  } while (TIFFReadDirectory(tif.get()));
  return found;
}

// Which reader, besides libtiff, opens the pyramid: tifffile needs
// imagecodecs (not installed) for LZW, zstd and the floating-point
// predictor; libvips cannot read tiled separate planes.
enum class Reader { tifffile, vips };

// Whether the reader finds the source's samples in directory 0 of the
// pyramid.
bool reads_the_same(Reader reader, const fixture::TempDir &dir) {
  const std::string source = dir.file("a.tif");
  const std::string pyramid = dir.file("conv_a.tif");
  if (reader == Reader::tifffile) {
    const fixture::Output same = fixture::output_of(
        {"/usr/bin/python3", "-c",
         "import sys, numpy, tifffile\n"
         "print(numpy.array_equal(tifffile.imread(sys.argv[1], key=0),"
         " tifffile.imread(sys.argv[2])))",
         pyramid, source});
    EXPECT_EQ(same.status, 0) << same.err;
    return same.out == "True\n";
  }
  // The least of their comparison, pixel by pixel and band by band.
  const std::string compared = dir.file("compared.v");
  const fixture::Output equal = fixture::output_of(
      {"vips", "relational", source, pyramid + "[page=0]", compared, "equal"});
  EXPECT_EQ(equal.status, 0) << equal.err;
  const fixture::Output least = fixture::output_of({"vips", "min", compared});
  EXPECT_EQ(least.status, 0) << least.err;
  std::remove(compared.c_str());
  return least.status == 0 && std::stod(least.out) == 255;
}

} // namespace

// Regression: with --compression jpeg or webp, an image the codec cannot
// hold (7 of 31 of a mixed folder) was not made; it is made with the
// lossless fallback, with a note, every sample kept: directory 0 as tifffile
// or libvips reads the source, every level as the uncompressed pyramid's.
TEST(Compressed, ASourceTheCodecCannotHoldIsMadeWithTheLosslessFallback) {
  const struct {
    Smooth source;
    Compression codec, fallback;
    const char *holds; // what the note says the image holds
    std::uint16_t stored; // every directory's Compression tag
    Reader reader;
  } rows[] = {
      {{"RGBA", 300, 200, 4}, Compression::jpeg, Compression::deflate,
       "4 samples of 8 bits (RGBA)", COMPRESSION_ADOBE_DEFLATE,
       Reader::tifffile},
      {{"16-bit grey", 300, 200, 1, 16, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_MINISBLACK},
       Compression::jpeg, Compression::deflate, "1 sample of 16 bits (grey)",
       COMPRESSION_ADOBE_DEFLATE, Reader::tifffile},
      {{"16-bit RGB", 300, 200, 3, 16}, Compression::jpeg, Compression::deflate,
       "3 samples of 16 bits (RGB)", COMPRESSION_ADOBE_DEFLATE, Reader::vips},
      {{"palette", 300, 200, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE},
       Compression::jpeg, Compression::deflate, "1 sample of 8 bits (palette)",
       COMPRESSION_ADOBE_DEFLATE, Reader::tifffile},
      {{"CMYK", 300, 200, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED},
       Compression::jpeg, Compression::deflate, "4 samples of 8 bits (CMYK)",
       COMPRESSION_ADOBE_DEFLATE, Reader::vips},
      {{"float", 300, 200, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK},
       Compression::jpeg, Compression::deflate,
       "1 sample of 32 bits (floating point, grey)", COMPRESSION_ADOBE_DEFLATE,
       Reader::vips},
      {{"RGB in separate planes", 300, 200, 3, 8, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_RGB, true},
       Compression::jpeg, Compression::deflate,
       "3 samples of 8 bits in separate planes (RGB)",
       COMPRESSION_ADOBE_DEFLATE, Reader::tifffile},
      {{"RGBA, to LZW", 300, 200, 4}, Compression::jpeg, Compression::lzw,
       "4 samples of 8 bits (RGBA)", COMPRESSION_LZW, Reader::vips},
      {{"8-bit grey", 300, 200, 1, 8, SAMPLEFORMAT_UINT,
        PHOTOMETRIC_MINISBLACK},
       Compression::webp, Compression::deflate, "1 sample of 8 bits (grey)",
       COMPRESSION_ADOBE_DEFLATE, Reader::tifffile},
      {{"16-bit RGB, to zstd", 300, 200, 3, 16}, Compression::webp,
       Compression::zstd, "3 samples of 16 bits (RGB)", COMPRESSION_ZSTD,
       Reader::vips},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.source.what);
    fixture::TempDir dir;
    write_smooth(dir.file("a.tif"), row.source);
    PyramidForm asked = form(row.codec);
    asked.fallback = row.fallback;
    asked.samples = LevelSamples::keep;
    const BatchReport report = make(dir, "conv_", asked, 2);
    ASSERT_TRUE(report.problems.empty()) << describe(report);
    const std::string codec = compression_name(row.codec);
    EXPECT_EQ(report.notes.at(0),
              dir.file("a.tif") + ": made lossless with " +
                  compression_name(row.fallback) + ", not " + codec +
                  ": --compression " + codec + " takes 8-bit " +
                  (row.codec == Compression::jpeg ? "grey or RGB"
                                                  : "RGB or RGBA") +
                  " samples stored together; the image holds " + row.holds);
    EXPECT_EQ(compressions(dir.file("conv_a.tif")),
              std::vector<std::uint16_t>(3, row.stored));
    EXPECT_TRUE(reads_the_same(row.reader, dir));
    PyramidForm plain = asked;
    plain.compression = Compression::none;
    ASSERT_TRUE(make(dir, "plain_", plain, 2).problems.empty());
    // Directory 0 was the reader's to compare (decoded() takes samples
    // stored together only).
    const auto levels = [](const std::string &path) {
      std::vector<std::vector<std::uint8_t>> all = decoded(path);
      all.erase(all.begin());
      return all;
    };
    EXPECT_EQ(levels(dir.file("conv_a.tif")), levels(dir.file("plain_a.tif")));
  }
}

// A source already stored as the pyramid's directory 0 would be has its
// tiles copied as they are: JPEG is not encoded a second time. The levels
// are made from its decoded samples all the same.
TEST(Compressed, TilesStoredInTheFormAskedForAreCopied) {
  const struct {
    const char *what;
    std::uint16_t compression, predictor;
    std::uint32_t side;
    PyramidForm form;
    bool copied;
  } cases[] = {
      {"JPEG in 256 tiles", COMPRESSION_JPEG, PREDICTOR_NONE, 256,
       form(Compression::jpeg), true},
      {"JPEG in 256 tiles, made in 512", COMPRESSION_JPEG, PREDICTOR_NONE, 256,
       form(Compression::jpeg, 85, false, 512), false},
      {"deflate with the predictor", COMPRESSION_ADOBE_DEFLATE,
       PREDICTOR_HORIZONTAL, 256, form(Compression::deflate), true},
      // Encoded again, with the predictor.
      {"deflate without the predictor", COMPRESSION_ADOBE_DEFLATE,
       PREDICTOR_NONE, 256, form(Compression::deflate), false},
      {"LZW, made as zstd", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 256,
       form(Compression::zstd), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    write_tiled(dir.file("a.tif"), 700, 530, c.compression, c.side,
                c.predictor);
    const BatchReport made = make(dir, "conv_", c.form, 2);
    ASSERT_TRUE(made.problems.empty()) << describe(made);
    const std::string pyramid = dir.file("conv_a.tif");
    EXPECT_EQ(raw_tiles(pyramid) == raw_tiles(dir.file("a.tif")), c.copied);
    // The samples are the source's, whether copied or not.
    const auto source = fixture::read_rgb(dir.file("a.tif"), 0);
    const auto got = fixture::read_rgb(pyramid, 0);
    ASSERT_EQ(got.size(), source.size());
    EXPECT_GE(psnr(got, source), c.form.keeps_samples() || c.copied ? 99 : 35);
    EXPECT_EQ(fixture::directory_count(pyramid), 3);
    const fixture::Output vips =
        fixture::output_of({"vips", "avg", pyramid + "[page=2]"});
    EXPECT_EQ(vips.status, 0) << vips.err;
  }
}

// The samples of a 301 x 263 image of `bits` bits (unsigned integers),
// `samples` to a pixel, in the machine's byte order; no two bytes of a
// sample alike, so that swapped bytes show.
fixture::SampleImage ramp_image(std::uint16_t samples, std::uint16_t bits) {
  fixture::SampleImage image{301, 263, samples, bits, SAMPLEFORMAT_UINT,
                             std::uint16_t(samples == 3 ? PHOTOMETRIC_RGB
                                                        : PHOTOMETRIC_MINISBLACK),
                             {}};
  const std::size_t size = bits / 8;
  image.bytes.resize(std::size_t(image.width) * image.height * samples * size);
  std::uint8_t *at = image.bytes.data();
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (std::uint16_t s = 0; s < samples; ++s, at += size) {
        const std::uint32_t v = (x * 263 + y * 1031 + s * 77) % 65521;
        if (bits == 32) {
          const std::uint32_t u = v * 65599 + 0x01000000;
          std::memcpy(at, &u, 4);
        } else if (bits == 16) {
          const std::uint16_t u = std::uint16_t(v + 0x100);
          std::memcpy(at, &u, 2);
        } else {
          *at = std::uint8_t(v * 7 + (v >> 8));
        }
      }
  return image;
}

// Regression: the source's tiles were copied as they are whatever their
// bit order and byte order, so directory 0 did not decode (FillOrder 2) or
// held byte-swapped samples (a big-endian source), and the run said it was
// made. Its tiles are copied only where they mean the same in the pyramid.
TEST(Compressed, StoredTilesAreCopiedOnlyWhereTheyMeanTheSameInThePyramid) {
  const std::uint16_t deflate = COMPRESSION_ADOBE_DEFLATE,
                      lzw = COMPRESSION_LZW, zstd = COMPRESSION_ZSTD,
                      none = COMPRESSION_NONE, h = PREDICTOR_HORIZONTAL;
  // (libtiff 4.5 reads a big-endian file with the floating-point predictor
  // wrongly, its own writing too: no such row.)
  const fixture::SampleImage grey16 = ramp_image(1, 16),
                             grey32 = ramp_image(1, 32),
                             rgb8 = ramp_image(3, 8);
  const struct {
    const char *what;
    const fixture::SampleImage &image;
    fixture::Storage storage;
    Compression made_as;
    bool copied;
  } cases[] = {
      {"16-bit, little-endian, deflate", grey16, {"wl", deflate, h, 1, 256},
       Compression::deflate, true},
      {"16-bit, big-endian, deflate", grey16, {"wb", deflate, h, 1, 256},
       Compression::deflate, false},
      {"16-bit, big-endian, LZW", grey16, {"wb", lzw, h, 1, 256},
       Compression::lzw, false},
      {"16-bit, big-endian, zstd", grey16, {"wb", zstd, h, 1, 256},
       Compression::zstd, false},
      {"32-bit, big-endian, zstd", grey32, {"wb", zstd, h, 1, 256},
       Compression::zstd, false},
      {"16-bit, big-endian, deflate, made uncompressed", grey16,
       {"wb", deflate, h, 1, 256}, Compression::none, false},
      {"16-bit, big-endian, uncompressed", grey16, {"wb", none, 1, 1, 256},
       Compression::none, false},
      // Bytes have no byte order.
      {"8-bit RGB, big-endian, deflate", rgb8, {"wb", deflate, h, 1, 256},
       Compression::deflate, true},
      {"8-bit RGB, FillOrder 2, deflate", rgb8, {"w", deflate, h, 2, 256},
       Compression::deflate, false},
      {"8-bit RGB, FillOrder 2, LZW", rgb8, {"w", lzw, h, 2, 256},
       Compression::lzw, false},
      {"8-bit RGB, FillOrder 2, zstd", rgb8, {"w", zstd, h, 2, 256},
       Compression::zstd, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The same samples, stored plainly, made in the same form: what the
    // pyramid must hold, directory for directory.
    fixture::TempDir dir, plain;
    fixture::write_samples(dir.file("a.tif"), c.image, c.storage);
    fixture::write_samples(plain.file("a.tif"), c.image);
    PyramidForm kept = form(c.made_as);
    kept.samples = LevelSamples::keep;
    const BatchReport made = make(dir, "conv_", kept, 1);
    ASSERT_TRUE(made.problems.empty()) << describe(made);
    ASSERT_TRUE(make(plain, "conv_", kept, 1).problems.empty());
    const std::string pyramid = dir.file("conv_a.tif");
    EXPECT_EQ(raw_tiles(pyramid) == raw_tiles(dir.file("a.tif")), c.copied);
    const auto got = decoded(pyramid);
    const auto expected = decoded(plain.file("conv_a.tif"));
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t d = 0; d < got.size(); ++d)
      EXPECT_TRUE(got[d] == expected[d])
          << "directory " << d << " differs at "
          << first_difference(got[d], expected[d]);
    // tifffile, which reads deflate itself, sees the source's samples.
    if (c.made_as == Compression::lzw || c.made_as == Compression::zstd)
      continue;
    const fixture::Output tf = fixture::output_of(
        {"/usr/bin/python3", "-c",
         "import sys, numpy, tifffile\n"
         "print(numpy.array_equal(tifffile.imread(sys.argv[1], key=0),"
         " tifffile.imread(sys.argv[2])))",
         pyramid, plain.file("a.tif")});
    EXPECT_EQ(tf.out, "True\n") << tf.err;
  }
}

// Regression: setting up the codec for every tile made small tiles slow
// (found by the fuzzer, 1,573 zstd tiles of 32); one encoder now takes many
// tiles, and each must come out as an encoder of its own would make it.
TEST(Compressed, AnEncoderOfManyTilesEncodesEachAsAFreshOneWould) {
  for (Compression c : {Compression::lzw, Compression::deflate,
                        Compression::zstd, Compression::jpeg,
                        Compression::webp}) {
    SCOPED_TRACE(compression_name(c));
    TileSamples samples;
    samples.side = 64; // 12 KiB: a file takes 341, so 800 span three
    const TileEncoder kind(form(c), samples);
    TileEncoder many = kind.fresh();
    for (int t = 0; t < 800; ++t) {
      std::vector<std::uint8_t> tile(std::size_t(samples.tile_bytes()));
      for (std::size_t i = 0; i < tile.size(); ++i)
        tile[i] = std::uint8_t(smooth(std::uint32_t(i / 3 % 64 + t),
                                      std::uint32_t(i / 192), i % 3) * 255);
      std::vector<std::uint8_t> a, b;
      ASSERT_FALSE(many.encode(tile.data(), a));
      TileEncoder alone = kind.fresh();
      ASSERT_FALSE(alone.encode(tile.data(), b));
      ASSERT_TRUE(a == b) << "tile " << t;
    }
  }
}
