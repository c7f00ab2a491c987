// The direct engine makes the pyramid the tools make, and fails cleanly.

#include "pyramid/driver/batch.h"
#include "pyramid/direct/direct_engine.h"
#include "pyramid/driver/folder_lock.h"
#include "pyramid/halving.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/runner.h"
#include "pyramid/tiff/tiff_layout.h"

#include "tiff_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

// A source made in the test, in any layout libtiff writes.
struct Source {
  // Label printed in failure messages and traces. The fields are filled by position in the tables
  // below, so their order is part of every table entry.
  const char *what;
  std::uint32_t width, height;
  // With these defaults an entry that gives only a label, width and height is 8-bit, contiguous,
  // uncompressed RGB in strips of 16 rows, with one page and three levels.
  std::uint16_t samples = 3, bits = 8;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t tile = 0;            // tile side; 0 for strips
  std::uint32_t rows_per_strip = 16; // for strips
  std::uint16_t extra = 0;           // an extra sample of this kind, if any
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  // Each page is written as its own directory, and its samples are offset by page * 29, so the
  // pages differ.
  int pages = 1;
  // The level count passed to the batch for this source.
  int levels = 3;
  bool with_metadata = false; // resolution, ICC profile, description
  std::uint16_t fill_order = FILLORDER_MSB2LSB;
  // Zero leaves the SubfileType tag unwritten.
  std::uint32_t subfile_type = 0;
};

// A sample whose value differs along rows, columns and channels, so a
// mirrored, shifted or swapped image shows.
std::uint32_t sample(std::uint32_t x, std::uint32_t y, std::uint32_t s,
                     int page) {
  // For example, x = 2, y = 3, s = 1 and page 0 give 14 + 39 + 61 + 6 = 120. The (x * y) % 17 term
  // stops the value from being linear, so a transposed image does not match. Values can pass 255;
  // write_source masks them to the sample's bit depth.
  return x * 7 + y * 13 + s * 61 + (x * y) % 17 + std::uint32_t(page) * 29;
}

// The ASSERT macros return from this void function on the first failed libtiff call, so a failing
// writer leaves a short file and a recorded test failure.
void write_source(const std::string &path, const Source &src) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tif);
  for (int page = 0; page < src.pages; ++page) {
    TIFF *t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, src.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, src.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, src.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, src.samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, src.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, src.compression);
    TIFFSetField(t, TIFFTAG_ORIENTATION, src.orientation);
    TIFFSetField(t, TIFFTAG_FILLORDER, src.fill_order);
    // SubfileType is set only when asked for, so the other sources have no such tag.
    if (src.subfile_type)
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, src.subfile_type);
    // JPEG sources are always stored as YCbCr. JPEGCOLORMODE_RGB lets the RGB rows below be handed
    // over and converted by libtiff, so src.photometric is not used here.
    if (src.compression == COMPRESSION_JPEG) {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    } else {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, src.photometric);
    }
    // Only one extra sample is declared, and pack_row gives it alpha values as the last channel.
    if (src.extra) {
      const std::uint16_t kind = src.extra;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // A palette needs 2^bits entries for each channel, so 256 for 8 bits and 16 for 4 bits. The
    // three ramps differ, so a swapped channel shows. For example, entry 100 has red 77100 wrapped
    // to 11564.
    if (src.photometric == PHOTOMETRIC_PALETTE) {
      const std::size_t n = std::size_t(1) << src.bits;
      std::vector<std::uint16_t> r(n), g(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        r[i] = std::uint16_t(i * 257 * 3);
        g[i] = std::uint16_t(65535 - i * 200);
        b[i] = std::uint16_t((i * 7919) & 0xFFFF);
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // The resolution, ICC profile and description that expect_carried_on_level and tags_of look
    // for. 72.5 is exactly representable as a float, so halved values can be compared with
    // EXPECT_FLOAT_EQ.
    if (src.with_metadata) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.5);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "a test image");
      // sizeof includes the terminating NUL, so the profile stored is the text plus one zero byte.
      const char profile[] = "not really an ICC profile, but bytes";
      TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(sizeof profile),
                   profile);
    }
    // Keeps each sample within its depth: 1 bit gives 1, 2 bits give 3, 8 bits give 255. The
    // 32-bit case avoids shifting by the full word width.
    const std::uint32_t mask =
        src.bits >= 32 ? 0xFFFFFFFFu : (1u << src.bits) - 1;
    // Separate planes hold one sample per pixel each, so a pixel of plane p is just channel p.
    // Contiguous data has a single plane holding every sample of a pixel.
    const std::uint16_t planes =
        src.planar == PLANARCONFIG_SEPARATE ? src.samples : 1;
    const std::uint16_t per_plane = planes > 1 ? 1 : src.samples;
    // Rows of one plane, packed as libtiff stores them.
    const auto pack_row = [&](std::uint32_t y, std::uint16_t plane,
                              std::uint32_t x0, std::uint32_t count,
                              std::uint8_t *out, std::size_t bytes) {
      // Zeroing is needed because sub-byte samples are ORed in. It also clears the bytes past
      // `count`, so tile padding columns are zero.
      std::fill(out, out + bytes, 0);
      // Bit position within the row. Every depth advances it by `bits`: 8- and 16-bit samples at
      // the loop end, and narrower ones bit by bit.
      std::size_t bit = 0;
      for (std::uint32_t x = x0; x < x0 + count; ++x)
        for (std::uint16_t s = 0; s < per_plane; ++s) {
          const std::uint32_t channel = planes > 1 ? plane : s;
          std::uint32_t v = sample(x, y, channel, page) & mask;
          // For example, x = 10 and y = 20 give 150. Alpha stays between 40 and 239, never 0 or
          // full.
          if (src.extra && channel + 1 == src.samples)
            v = (x * 5 + y * 3) % 200 + 40; // alpha well inside its range
          // 16-bit samples are scaled by 37, with wrap-around, to spread them over the range. They
          // are copied in host byte order, as libtiff's buffers hold them.
          if (src.bits == 16) {
            const std::uint16_t w = std::uint16_t(v * 37);
            std::memcpy(out + bit / 8, &w, 2);
          } else if (src.bits == 8) {
            out[bit / 8] = std::uint8_t(v);
          } else {
            // Narrow samples are packed most significant bit first. For example, a 2-bit value of
            // 3 at bit 2 sets 0x20 and 0x10. The `continue` skips the `bit +=` below, since this
            // loop has already advanced it.
            for (int b = src.bits - 1; b >= 0; --b, ++bit)
              if (v >> b & 1)
                out[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
            continue;
          }
          bit += src.bits;
        }
    };
    // Tiles are written plane by plane, then row of tiles by row of tiles. Rows past the image
    // repeat its last row: with height 500 and tiles of 128, rows 500 to 511 of the last tile row
    // copy row 499.
    if (src.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, src.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, src.tile);
      std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
      const std::size_t row_bytes = std::size_t(TIFFTileRowSize(t));
      for (std::uint16_t p = 0; p < planes; ++p)
        for (std::uint32_t ty = 0; ty < src.height; ty += src.tile)
          for (std::uint32_t tx = 0; tx < src.width; tx += src.tile) {
            // Only the columns inside the image are packed. With width 600 and tx = 512, that is
            // 88 pixels, and the rest of the tile row stays zero.
            for (std::uint32_t r = 0; r < src.tile; ++r)
              pack_row(std::min(ty + r, src.height - 1), p, tx,
                       std::min(src.tile, src.width - tx),
                       tile.data() + r * row_bytes, row_bytes);
            // TIFFWriteTile returns -1 on failure.
            ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, p), 0);
          }
    } else {
      // Every row of plane 0 is written, then every row of plane 1, and so on. Each plane's
      // scanlines go out in row order.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, src.rows_per_strip);
      std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize(t)));
      for (std::uint16_t p = 0; p < planes; ++p)
        for (std::uint32_t y = 0; y < src.height; ++y) {
          pack_row(y, p, 0, src.width, line.data(), line.size());
          ASSERT_GE(TIFFWriteScanline(t, line.data(), y, p), 0);
        }
    }
    // Closes this page's directory; the next pass of the loop fills a new one.
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
}

// A null array from libtiff becomes an empty vector, so missing data compares equal to missing
// data.
template <typename T> std::vector<T> values(const T *at, std::size_t n) {
  return at ? std::vector<T>(at, at + n) : std::vector<T>();
}

// What a reader sees of one directory's tags; without the resolution and
// the ICC profile when `with_carried` is false.
std::string tags_of(TIFF *t, bool with_carried = true) {
  // All the tags go into one string, so a difference between two files shows up as a single
  // EXPECT_EQ message naming the tag.
  std::ostringstream out;
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0;
  float f = 0;
  // The output variable is picked by the tag's declared type, because libtiff writes through the
  // pointer at the tag's own width. The defaulted read makes an absent tag and its libtiff default
  // print the same.
  const auto field = [&](const char *name, ttag_t tag) {
    // Reset before each read, so a tag with no default, such as TileWidth on a stripped file,
    // prints 0 rather than the previous tag's value.
    u32 = 0;
    u16 = 0;
    const TIFFField *info = TIFFFieldWithTag(t, tag);
    if (TIFFFieldDataType(info) == TIFF_LONG) {
      TIFFGetFieldDefaulted(t, tag, &u32);
      out << name << "=" << u32 << " ";
    } else {
      TIFFGetFieldDefaulted(t, tag, &u16);
      out << name << "=" << u16 << " ";
    }
  };
  field("width", TIFFTAG_IMAGEWIDTH);
  field("height", TIFFTAG_IMAGELENGTH);
  field("tile_width", TIFFTAG_TILEWIDTH);
  field("tile_length", TIFFTAG_TILELENGTH);
  field("bits", TIFFTAG_BITSPERSAMPLE);
  field("samples", TIFFTAG_SAMPLESPERPIXEL);
  field("photometric", TIFFTAG_PHOTOMETRIC);
  field("sample_format", TIFFTAG_SAMPLEFORMAT);
  field("planar", TIFFTAG_PLANARCONFIG);
  field("orientation", TIFFTAG_ORIENTATION);
  field("subfile", TIFFTAG_SUBFILETYPE);
  field("compression", TIFFTAG_COMPRESSION);
  field("fill_order", TIFFTAG_FILLORDER);
  field("unit", TIFFTAG_RESOLUTIONUNIT);
  out << "tiled=" << TIFFIsTiled(t) << " ";
  // The resolution and profile are the carried tags. They are left out when with_carried is false,
  // and the ones missing from a file are simply not printed.
  if (with_carried && TIFFGetField(t, TIFFTAG_XRESOLUTION, &f))
    out << "xres=" << f << " ";
  if (with_carried && TIFFGetField(t, TIFFTAG_YRESOLUTION, &f))
    out << "yres=" << f << " ";
  std::uint16_t count = 0;
  std::uint16_t *kinds = nullptr;
  // Prints each extra-sample kind, in order.
  if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds))
    for (std::uint16_t k : values(kinds, count))
      out << "extra=" << k << " ";
  // The colour map's values are compared on their own (colour_map_of).
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  // Only the map's presence is printed here; its entries come from colour_map_of.
  if (TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
    out << "colormap ";
  std::uint32_t length = 0;
  void *profile = nullptr;
  // Printed through c_str(), so the profile stops at its first NUL byte; the fixture profile ends
  // in one.
  if (with_carried && TIFFGetField(t, TIFFTAG_ICCPROFILE, &length, &profile))
    out << "icc="
        << std::string(static_cast<const char *>(profile), length).c_str()
        << " ";
  char *text = nullptr;
  if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &text))
    out << "description=" << text << " ";
  return out.str();
}

// The red, green and blue entries of the colour map, one after the other;
// none when there is no map.
std::vector<std::uint16_t> colour_map_of(TIFF *t) {
  // Defaulted, so a file without BitsPerSample counts as 1 bit and 2 entries per channel.
  std::uint16_t bits = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
    return {};
  // For example, 8 bits gives 256 entries per channel, 768 in all, laid out red, then green, then
  // blue.
  const std::size_t n = std::size_t(1) << bits;
  std::vector<std::uint16_t> all = values(r, n);
  for (const std::uint16_t *channel : {g, b}) {
    const std::vector<std::uint16_t> more = values(channel, n);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

// Every sample inside the image, tile by tile, as libtiff decodes it.
std::vector<std::uint8_t> samples_of(TIFF *t, const std::string &where) {
  // Only the bytes inside the image are collected and tile padding is dropped, so two files whose
  // padding differs still compare equal. The order is plane, then row of tiles, then tile, then
  // row.
  std::vector<std::uint8_t> all;
  std::uint32_t width = 0, height = 0, tw = 0, th = 0;
  std::uint16_t bits = 0, spp = 0, planar = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // Every pyramid compared here must be tiled. A stripped one records a failure and returns no
  // samples.
  if (!TIFFIsTiled(t)) {
    ADD_FAILURE() << where << " is not tiled";
    return all;
  }
  const std::uint16_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  // For example, 24 for contiguous 8-bit RGB and 8 for one plane of a separate file.
  const std::uint32_t per_pixel_bits = bits * (planes > 1 ? 1 : spp);
  std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
  const std::size_t row_bytes = std::size_t(TIFFTileRowSize(t));
  for (std::uint16_t p = 0; p < planes; ++p)
    for (std::uint32_t y = 0; y < height; y += th)
      for (std::uint32_t x = 0; x < width; x += tw) {
        // TIFFReadTile returns -1 on failure. The samples gathered so far are returned, so the
        // comparison that follows also fails.
        if (TIFFReadTile(t, tile.data(), x, y, 0, p) < 0) {
          ADD_FAILURE() << where << ": cannot read the tile at " << x << ","
                        << y;
          return all;
        }
        // The last row of tiles is cut to the image height.
        const std::uint32_t rows = std::min(th, height - y);
        // Rounded up to whole bytes. For example, width 517 with tiles of 256 leaves 5 pixels at x
        // = 512: 120 bits, so 15 bytes of 24-bit pixels.
        const std::size_t bytes =
            (std::size_t(std::min(tw, width - x)) * per_pixel_bits + 7) / 8;
        for (std::uint32_t r = 0; r < rows; ++r)
          all.insert(all.end(), tile.begin() + r * row_bytes,
                     tile.begin() + r * row_bytes + bytes);
      }
  return all;
}

// Level `d` of the direct engine's file has directory 0's resolution halved
// d times, and its ICC profile (its samples are directory 0's, 8-bit RGB).
void expect_carried_on_level(const std::string &path, tdir_t d,
                             const std::string &where) {
  // The handle opens at directory 0, so the reference resolution, profile and colour kind come
  // from there before the handle moves to level d.
  TiffHandle t(TIFFOpen(path.c_str(), "r"));
  ASSERT_TRUE(t) << where;
  float x0 = 0, y0 = 0, x = 0, y = 0;
  const bool has = TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &x0) &&
                   TIFFGetField(t.get(), TIFFTAG_YRESOLUTION, &y0);
  std::uint32_t length = 0;
  void *profile = nullptr;
  const std::string icc =
      TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &length, &profile)
          ? std::string(static_cast<const char *>(profile), length)
          : "";
  std::uint16_t photometric = 0, samples = 0;
  TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  // The profile is expected on a level only when directory 0 is 3-sample RGB; any other source
  // must give levels with no profile.
  const bool rgb = photometric == PHOTOMETRIC_RGB && samples == 3;
  ASSERT_TRUE(TIFFSetDirectory(t.get(), d)) << where;
  // The resolution must be on the level exactly when directory 0 has it.
  EXPECT_EQ(has, TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &x) &&
                     TIFFGetField(t.get(), TIFFTAG_YRESOLUTION, &y))
      << where;
  if (has) {
    // ldexp halves d times. For example, 72.5 at level 2 gives 18.125, and 300 gives 75.
    EXPECT_FLOAT_EQ(x, std::ldexp(x0, -int(d))) << where;
    EXPECT_FLOAT_EQ(y, std::ldexp(y0, -int(d))) << where;
  }
  profile = nullptr;
  length = 0;
  const std::string level_icc =
      TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &length, &profile)
          ? std::string(static_cast<const char *>(profile), length)
          : "";
  EXPECT_EQ(level_icc, rgb ? icc : "") << where;
}

// Compares the direct engine's file with the tools' file directory by directory: the tags, the
// carried resolution and profile, the colour map, and every decoded sample.
void expect_same_pyramid(const std::string &direct, const std::string &tools,
                         const std::string &what) {
  TiffHandle a(TIFFOpen(direct.c_str(), "r")), b(TIFFOpen(tools.c_str(), "r"));
  ASSERT_TRUE(a) << what;
  ASSERT_TRUE(b) << what;
  // The two files must have the same number of levels before the directories are paired.
  ASSERT_EQ(TIFFNumberOfDirectories(a.get()), TIFFNumberOfDirectories(b.get()))
      << what;
  for (tdir_t d = 0; d < TIFFNumberOfDirectories(a.get()); ++d) {
    // The direct engine's file is read through one handle, directory after
    // directory; the tools' file through a new handle each time, as libtiff
    // 4.5 cannot read a level with FillOrder 2 after a grey directory 0.
    b.reset(TIFFOpen(tools.c_str(), "r"));
    ASSERT_TRUE(TIFFSetDirectory(a.get(), d));
    ASSERT_TRUE(TIFFSetDirectory(b.get(), d));
    const std::string where = what + ", directory " + std::to_string(d);
    // The direct engine's levels carry the resolution, halved, and the
    // profile; the tools' carry neither.
    EXPECT_EQ(tags_of(a.get(), d == 0), tags_of(b.get(), d == 0)) << where;
    if (d > 0)
      expect_carried_on_level(direct, d, where);
    const std::vector<std::uint16_t> map = colour_map_of(a.get());
    EXPECT_EQ(map, colour_map_of(b.get())) << where;
    std::uint16_t photometric = 0;
    TIFFGetField(a.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    // A colour map must be present exactly when the direct file is palette-coloured.
    EXPECT_EQ(map.empty(), photometric != PHOTOMETRIC_PALETTE) << where;
    // EXPECT_TRUE on == keeps gtest from printing both sample vectors in full.
    EXPECT_TRUE(samples_of(a.get(), where) == samples_of(b.get(), where))
        << where << ": the samples differ";
  }
}

// A batch over one image in `dir` that writes its pyramid beside it as prefix + name, with only
// the engine changed from same_folder_batch's settings.
BatchSettings one_image(const fixture::TempDir &dir, const std::string &name,
                        int levels, const std::string &prefix,
                        EngineChoice engine) {
  BatchSettings settings =
      same_folder_batch(levels, dir.path(), {name}, prefix);
  settings.engine = engine;
  return settings;
}

// Entries fill Source by position. For example, "8-bit RGB with metadata" gives no tiles, 16 rows
// per strip, no extra sample, orientation 1, one page, 2 levels and metadata. "3 x 3, more levels
// than it holds" asks for 4 levels of a 3 x 3 image.
const Source sources[] = {
    {"8-bit RGB", 517, 389},
    {"8-bit RGB with metadata", 300, 280, 3, 8, PHOTOMETRIC_RGB,
     PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 16, 0, 1, 1, 2, true},
    {"RGBA", 300, 200, 4, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 0, 8, EXTRASAMPLE_UNASSALPHA},
    {"RGBA associated", 130, 90, 4, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 0, 8, EXTRASAMPLE_ASSOCALPHA},
    {"16-bit grey", 300, 301, 1, 16, PHOTOMETRIC_MINISBLACK},
    {"16-bit RGB", 300, 200, 3, 16, PHOTOMETRIC_RGB},
    {"CMYK", 200, 150, 4, 8, PHOTOMETRIC_SEPARATED},
    {"2-bit grey", 130, 77, 1, 2, PHOTOMETRIC_MINISBLACK},
    {"1-bit, FillOrder 2, marked as a page", 130, 77, 1, 1,
     PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 16, 0,
     ORIENTATION_TOPLEFT, 1, 3, false, FILLORDER_LSB2MSB, FILETYPE_PAGE},
    {"8-bit grey", 301, 300, 1, 8, PHOTOMETRIC_MINISBLACK},
    {"8-bit grey, min-is-white", 101, 70, 1, 8, PHOTOMETRIC_MINISWHITE},
    {"palette", 270, 260, 1, 8, PHOTOMETRIC_PALETTE},
    {"4-bit palette", 99, 77, 1, 4, PHOTOMETRIC_PALETTE},
    {"1-bit", 301, 263, 1, 1, PHOTOMETRIC_MINISWHITE},
    {"JPEG", 320, 272, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_JPEG, 0, 16},
    {"LZW", 517, 389, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_LZW, 0, 7},
    {"tiled", 600, 500, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 128},
    {"tiled LZW grey", 333, 290, 1, 8, PHOTOMETRIC_MINISBLACK,
     PLANARCONFIG_CONTIG, COMPRESSION_LZW, 64},
    {"planar separate", 300, 270, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE},
    {"planar separate, one strip per plane", 300, 270, 3, 8, PHOTOMETRIC_RGB,
     PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 0, 270},
    {"planar separate, tiled", 280, 300, 3, 8, PHOTOMETRIC_RGB,
     PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 256},
    {"multi-page", 260, 270, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 0, 16, 0, ORIENTATION_TOPLEFT, 3},
    {"1 x N", 1, 700, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 0, 16, 0, ORIENTATION_TOPLEFT, 1, 2},
    {"N x 1", 700, 1, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 0, 1, 0, ORIENTATION_TOPLEFT, 1, 2},
    {"3 x 3, more levels than it holds", 3, 3, 3, 8, PHOTOMETRIC_RGB,
     PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 1, 0, ORIENTATION_TOPLEFT, 1, 4},
    {"orientation 6", 290, 270, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, 0, 16, 0, ORIENTATION_RIGHTTOP},
    {"orientation 2, grey", 290, 270, 1, 8, PHOTOMETRIC_MINISBLACK,
     PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 16, 0, ORIENTATION_TOPRIGHT},
    {"taller than wide, 5 levels", 40, 2100, 3, 8, PHOTOMETRIC_RGB,
     PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 16, 0, ORIENTATION_TOPLEFT, 1,
     5},
};

// A BatchObserver that overrides nothing, for calls that need an observer.
class QuietObserver : public BatchObserver {};

} // namespace

TEST(DirectEngine, MakesThePyramidTheToolsMake) {
  // Each source gets its own folder. The tools' pyramid is made first and the direct engine's
  // beside it, so both read the same a.tif.
  for (const Source &src : sources) {
    fixture::TempDir dir;
    write_source(dir.file("a.tif"), src);
    const fixture::BatchOutcome tools = fixture::run_batch_quietly(
        one_image(dir, "a.tif", src.levels, "tools_", EngineChoice::tools));
    ASSERT_TRUE(tools.report.problems.empty())
        << src.what << ": " << describe(tools.report);
    const fixture::BatchOutcome direct = fixture::run_batch_quietly(
        one_image(dir, "a.tif", src.levels, "direct_", EngineChoice::direct));
    ASSERT_TRUE(direct.report.problems.empty())
        << src.what << ": " << describe(direct.report);
    EXPECT_EQ(direct.trace, "") << src.what; // no commands, no koniec
    // Only the direct engine's own pyramid is reported as made.
    EXPECT_EQ(direct.report.made,
              std::vector<std::string>{dir.file("direct_a.tif")});
    // The same notes, and the pages the direct engine says it left out.
    std::vector<std::string> notes = tools.report.notes;
    // For example, 3 pages expect "pages 2 to 3 are left out".
    if (src.pages > 1)
      notes.push_back(dir.file("a.tif") + ": holds " +
                      std::to_string(src.pages) + " pages; pages 2 to " +
                      std::to_string(src.pages) +
                      " are left out: the pyramid is made of the first page "
                      "alone");
    EXPECT_EQ(direct.report.notes, notes) << src.what;
    expect_same_pyramid(dir.file("direct_a.tif"), dir.file("tools_a.tif"),
                        src.what);
    // Nothing but the source and the two pyramids is left.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "direct_a.tif",
                                                     "tools_a.tif"}))
        << src.what;
  }
}

// Every layout the direct engine reads, compressed losslessly: each
// directory decodes to the samples of the uncompressed pyramid.
TEST(DirectEngine, CompressedPyramidsOfEverySourceHoldItsSamples) {
  // Each source is made twice by the direct engine, once uncompressed and once compressed, and
  // every directory of the two is compared.
  for (const Source &src : sources) {
    SCOPED_TRACE(src.what);
    fixture::TempDir dir;
    write_source(dir.file("a.tif"), src);
    // zstd is used only for contiguous 8-bit RGB; every other layout uses deflate.
    const Compression compression =
        src.bits == 8 && src.samples == 3 && src.planar == PLANARCONFIG_CONTIG
            ? Compression::zstd
            : Compression::deflate;
    for (const auto &[prefix, c] :
         {std::make_pair("plain_", Compression::none),
          std::make_pair("packed_", compression)}) {
      BatchSettings settings = one_image(dir, "a.tif", src.levels, prefix,
                                         EngineChoice::direct);
      settings.form.compression = c;
      const fixture::BatchOutcome made = fixture::run_batch_quietly(settings);
      ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
    }
    TiffHandle a(TIFFOpen(dir.file("packed_a.tif").c_str(), "r"));
    TiffHandle b(TIFFOpen(dir.file("plain_a.tif").c_str(), "r"));
    ASSERT_TRUE(a && b);
    // Steps through both files together and stops at the first one with no next directory. The &&
    // evaluates b's read only when a had another directory.
    do {
      const std::string where =
          "directory " + std::to_string(TIFFCurrentDirectory(a.get()));
      EXPECT_TRUE(samples_of(a.get(), where) == samples_of(b.get(), where))
          << where << ": the samples differ";
    } while (TIFFReadDirectory(a.get()) && TIFFReadDirectory(b.get()));
  }
}

// The automatic level-one read and the forced RGBA read must write byte-identical files, for a
// handful of common layouts.
TEST(DirectEngine, LevelOneFromTheSamplesEqualsTheRgbaRead) {
  const Source fast[] = {
      {"8-bit RGB", 517, 389},
      {"8-bit grey", 301, 300, 1, 8, PHOTOMETRIC_MINISBLACK},
      {"JPEG", 320, 272, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
       COMPRESSION_JPEG, 0, 16},
      {"tiled", 600, 500, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
       COMPRESSION_NONE, 128},
  };
  for (const Source &src : fast) {
    fixture::TempDir dir;
    write_source(dir.file("a.tif"), src);
    // The job is filled in by hand, with the input and output in the same folder and 3 levels.
    ImageJob job;
    job.in_folder = dir.path() + "/";
    job.out_folder = job.in_folder;
    job.name = "a.tif";
    job.source = dir.file("a.tif");
    job.levels = 3;
    // Dereferences the probe's info, so these sources must probe cleanly.
    job.info = *probe_image(job.source).info;
    QuietObserver quiet;
    const EngineOutcome fast_made = write_direct_pyramid(
        job, dir.file("fast.tif"), quiet, LevelOneRead::automatic);
    const EngineOutcome rgba_made = write_direct_pyramid(
        job, dir.file("rgba.tif"), quiet, LevelOneRead::rgba);
    ASSERT_FALSE(fast_made.failure) << src.what << ": " << *fast_made.failure;
    ASSERT_FALSE(rgba_made.failure) << src.what << ": " << *rgba_made.failure;
    EXPECT_TRUE(fixture::read_bytes(dir.file("fast.tif")) ==
                fixture::read_bytes(dir.file("rgba.tif")))
        << src.what;
  }
}

// Guards against the planes of a source in strips read through one handle,
// where each change of plane decoded its strip again from the start (and
// an LZW strip, which cannot be decoded from the middle, failed; tiffcp
// fails on it the same way).
TEST(DirectEngine, ReadsEachPlaneOfAStripSourceInOrder) {
  // Each plane is one strip of all 600 rows. The LZW copy and the uncompressed copy hold the same
  // samples, so their pyramids must match byte for byte.
  fixture::TempDir dir;
  Source src{"planar separate, one LZW strip per plane",
             300,
             600,
             3,
             8,
             PHOTOMETRIC_RGB,
             PLANARCONFIG_SEPARATE,
             COMPRESSION_LZW,
             0,
             600};
  write_source(dir.file("lzw.tif"), src);
  // Only the compression changes between the two sources.
  src.compression = COMPRESSION_NONE;
  write_source(dir.file("plain.tif"), src);
  BatchSettings settings =
      same_folder_batch(2, dir.path(), {"lzw.tif", "plain.tif"}, "conv_");
  settings.engine = EngineChoice::direct;
  const fixture::BatchOutcome made = fixture::run_batch_quietly(settings);
  ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
  EXPECT_TRUE(fixture::read_bytes(dir.file("conv_lzw.tif")) ==
              fixture::read_bytes(dir.file("conv_plain.tif")));
}

// 1030 x 700 with 2 levels gives three directories. Halving with truncation makes the levels 515 x
// 350 and 257 x 175, which each external reader below must report.
TEST(DirectEngine, ReadersOpenItsFiles) {
  fixture::TempDir dir;
  write_source(dir.file("a.tif"), {"8-bit RGB", 1030, 700});
  const fixture::BatchOutcome made = fixture::run_batch_quietly(
      one_image(dir, "a.tif", 2, "conv_", EngineChoice::direct));
  ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
  const std::string pyramid = dir.file("conv_a.tif");
  // tiffinfo -D decodes the data too, so any decoding error shows on stderr.
  const fixture::Output info = fixture::output_of({"tiffinfo", "-D", pyramid});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
  const fixture::Output dump = fixture::output_of({"tiffdump", pyramid});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  EXPECT_NE(dump.out.find("Directory 2: offset"), std::string::npos);
  const fixture::Output vips =
      fixture::output_of({"vipsheader", "-a", pyramid + "[page=2]"});
  EXPECT_EQ(vips.status, 0) << vips.err;
  EXPECT_NE(vips.out.find("width: 257"), std::string::npos) << vips.out;
  const fixture::Output gdal = fixture::output_of({"gdalinfo", pyramid});
  EXPECT_EQ(gdal.status, 0) << gdal.err;
  EXPECT_NE(gdal.out.find("Overviews: 515x350, 257x175"), std::string::npos)
      << gdal.out;
  const fixture::Output slide =
      fixture::output_of({"openslide-show-properties", pyramid});
  EXPECT_EQ(slide.status, 0) << slide.err;
  for (const char *line :
       {"openslide.level-count: '3'", "openslide.level[1].width: '515'",
        "openslide.level[2].height: '175'"})
    EXPECT_NE(slide.out.find(line), std::string::npos) << line;
}

// Files with names like the tools' work files are filled with their own names. After the run each
// must still hold exactly that.
TEST(DirectEngine, IgnoresTheToolsWorkFiles) {
  fixture::TempDir dir;
  write_source(dir.file("a.tif"), {"8-bit RGB", 100, 80});
  for (const char *name : {"temp.tif", "temp2.tif", "temp.ipf", "a_1.tif"})
    fixture::write_bytes(dir.file(name), name);
  const fixture::BatchOutcome made = fixture::run_batch_quietly(
      one_image(dir, "a.tif", 2, "conv_", EngineChoice::direct));
  ASSERT_TRUE(made.report.problems.empty()) << describe(made.report);
  for (const char *name : {"temp.tif", "temp2.tif", "temp.ipf", "a_1.tif"})
    EXPECT_EQ(fixture::read_bytes(dir.file(name)), name);
}

namespace {

// Runs the batch program in `folder`, with the shell commands in `limits` run first.
fixture::Output batch_in(const std::string &folder, const std::string &limits,
                         const std::vector<std::string> &arguments) {
  return fixture::run_queldor_batch_after(limits, arguments, folder);
}

} // namespace

TEST(DirectEngine, AFailedImageLeavesNothingAndKeepsAnEarlierPyramid) {
  const struct {
    const char *what;
    const char *limits; // shell commands before the run
    bool source_is_tiff;
    const char *on_stderr[3]; // what the message must hold
  } cases[] = {
      // 400 blocks of 512 bytes: the header and directory 0 fit, the
      // levels do not.
      {"a file-size limit",
       "ulimit -f 400;",
       true,
       {"cannot write", "File too large", ".conv_a.tif."}},
      {"an unreadable source", "", false, {"a.tif: not a TIFF file", "", ""}},
  };
  // Each case starts from an earlier pyramid under the output name. After the failed run that file
  // must be byte-identical and nothing else may be left.
  for (const auto &c : cases) {
    fixture::TempDir dir;
    if (c.source_is_tiff)
      write_source(dir.file("a.tif"), {"8-bit RGB", 700, 600});
    else
      fixture::write_bytes(dir.file("a.tif"), "not a TIFF at all");
    const std::string earlier =
        fixture::write_earlier_pyramid(dir.file("conv_a.tif"));
    const fixture::Output ran =
        batch_in(dir.path(), c.limits, {"-l", "2", "a.tif"});
    // Exit status 1, and nothing on stdout, since no pyramid is made.
    EXPECT_EQ(ran.status, 1) << c.what << "\n" << ran.err;
    EXPECT_EQ(ran.out, "") << c.what;
    // An empty part is found at position 0, so unused slots in on_stderr always pass.
    for (const char *part : c.on_stderr)
      EXPECT_NE(ran.err.find(part), std::string::npos) << c.what << "\n"
                                                       << ran.err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}))
        << c.what;
    EXPECT_EQ(fixture::read_bytes(dir.file("conv_a.tif")), earlier) << c.what;
  }
}

// Guards against the writer thread copying band memory already freed when
// an allocation failed (a crash, and the temporary file left behind).
// Headers that claim more than the file holds. Each used to take the memory
// it claimed (gigabytes for a file of a few hundred bytes) before a pixel
// was read, and failed only at the read; now each is refused first, with
// its reason, and the batch goes on.
TEST(DirectEngine, AHeaderClaimingMoreThanTheFileHoldsIsRefusedFirst) {
  using Tags = std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>>;
  // Tags by TIFF number: 256 width, 257 length, 258 bits per sample, 259 compression, 262
  // photometric, 277 samples per pixel, 278 rows per strip. One row of 4,000,000 RGB pixels is
  // 12,000,000 bytes, the size in the first message.
  const Tags rgb_4000000_by_2{{256, {4000000}}, {257, {2}},  {258, {8, 8, 8}},
                              {259, {1}},       {262, {2}},  {277, {3}},
                              {278, {2}}};
  // Index 3 is tag 259, so this copy differs only in being LZW-compressed.
  Tags lzw = rgb_4000000_by_2;
  lzw[3].second = {COMPRESSION_LZW};
  const struct {
    const char *what;
    fixture::CraftedTiff file;
    std::vector<std::string> options;
    const char *on_stderr;
  } cases[] = {
      {"4,000,000 x 2 RGB pixels in a file of 135 bytes",
       {rgb_4000000_by_2, {"x"}},
       {},
       // libtiff cuts the strip in strips of a row.
       "a.tif: cannot be read: its strip 0 claims 12000000 bytes at offset "},
      {"a tile 200,000,000 rows long over 16 rows",
       {{{256, {16}},
         {257, {16}},
         {258, {8}},
         {259, {1}},
         {262, {1}},
         {277, {1}},
         {322, {16}},
         {323, {200000000}}},
        {std::string(256, 'x')},
        true},
       {},
       "a.tif: cannot be read: its tile 0 claims 3200000000 bytes at offset "},
      // Regression: only the first tile was looked at.
      {"the last of four tiles placed past the end",
       {{{256, {32}},
         {257, {32}},
         {258, {8}},
         {259, {1}},
         {262, {1}},
         {277, {1}},
         {322, {16}},
         {323, {16}}},
        {std::string(256, 'x'), std::string(256, 'x'), std::string(256, 'x'),
         std::string(256, 'x')},
        true,
        {256, 256, 256, 4000000}},
       {},
       "a.tif: cannot be read: its tile 3 claims 4000000 bytes at offset "},
      {"65535 bits a sample",
       {{{256, {16}},
         {257, {16}},
         {258, {65535}},
         {259, {1}},
         {262, {1}},
         {277, {1}},
         {278, {16}}},
        {std::string(64, 'x')}},
       {},
       "a.tif: cannot be read: its header claims 65535 bits a sample"},
      {"65535 bits a sample, JPEG-compressed",
       {{{256, {32}},
         {257, {16}},
         {258, {65535, 65535, 65535}},
         {259, {COMPRESSION_JPEG}},
         {262, {PHOTOMETRIC_YCBCR}},
         {277, {3}},
         {278, {16}}},
        {std::string(64, 'x')}},
       {},
       "a.tif: cannot be read: its header claims 65535 bits a sample"},
      // Found by the fuzzer: a handle a plane, each holding every strip's
      // place, took gigabytes the bound did not count.
      {"12,033 separate planes of 29 x 13 pixels",
       {{{256, {29}},
         {257, {13}},
         {258, {1}},
         {259, {COMPRESSION_PACKBITS}},
         {262, {1}},
         {277, {12033}},
         {278, {13}},
         {284, {PLANARCONFIG_SEPARATE}}},
        std::vector<std::string>(12033, std::string(2, '\0'))},
       {"--memory", "256M"},
       "a.tif: making it would take about "},
      {"compressed, 4,000,000 x 2 pixels past the memory bound",
       {lzw, {"x"}},
       {"--memory", "256M", "--threads", "1"},
       "a.tif: making it would take about 11776 MiB of memory, more than the "
       "256 MiB the run may use (--memory)"},
  };
  // b.tif is always listed after a.tif. Seeing conv_b.tif on stdout shows the batch went on after
  // refusing a.tif.
  for (const auto &c : cases) {
    fixture::TempDir dir;
    write_crafted_tiff(dir.file("a.tif"), c.file);
    write_source(dir.file("b.tif"), {"8-bit RGB", 100, 80});
    std::vector<std::string> arguments = c.options;
    // The case's options come before the level count and the names.
    for (const char *a : {"-l", "2", "a.tif", "b.tif"})
      arguments.push_back(a);
    const fixture::Output ran = batch_in(dir.path(), "", arguments);
    EXPECT_EQ(ran.status, 1) << c.what << "\n" << ran.err;
    EXPECT_NE(ran.err.find(std::string("queldor-batch: ") + c.on_stderr),
              std::string::npos)
        << c.what << "\n" << ran.err;
    EXPECT_EQ(ran.out, "conv_b.tif\n") << c.what;
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"a.tif", "b.tif", "conv_b.tif"}))
        << c.what;
  }
}

// Every input in fuzz/findings, each of which broke the direct engine, made
// in the form the fuzzer asked for (its last bytes, fuzz/form_bytes.h) under
// its memory bound: made, or refused with its reason, leaving nothing else.
TEST(DirectEngine, EveryFuzzFindingIsMadeOrRefusedAndLeavesNothingElse) {
  // Each finding is copied in as a.tif and run with a 1 GiB memory bound in front of its own
  // options. A refusal must leave only a.tif; a success must leave a.tif and conv_a.tif.
  const struct {
    const char *file;
    std::vector<std::string> options;
    const char *refused; // part of the message; nullptr when it is made
  } rows[] = {
      // A write past the tile-row cache: a tile width not a multiple of 16.
      {"heap-overflow-bilevel-tile-width-12.tif", {"-l", "1"}, nullptr},
      // A handle a plane, each holding every strip's place, not counted.
      {"oom-12033-separate-planes.tif",
       {"-l", "1"},
       "a.tif: making it would take about "},
      // Gigabytes of rows of tiles for 65535 bits a sample.
      {"oom-bits-per-sample-65535-jpeg.tif",
       {"--compression", "zstd", "--tile-size", "32", "--threads", "2",
        "--rounding", "nearest", "--layout", "both", "-l", "auto"},
       "a.tif: cannot be read: its header claims 65535 bits a sample"},
      {"oom-bits-per-sample-65535.tif",
       {"-l", "1"},
       "a.tif: cannot be read: its header claims 65535 bits a sample"},
      // A tile buffer as large as a tile claims to be.
      {"oom-tile-length-200000000.tif",
       {"-l", "1"},
       "a.tif: cannot be read: its tile 0 claims 3200000000 bytes"},
      // Rows of tiles zeroed for a width the file does not hold.
      {"oom-width-4000000.tif",
       {"-l", "1"},
       "a.tif: cannot be read: its strip 0 claims 12000000 bytes"},
      // A codec set up for each of 1,573 small tiles.
      {"timeout-zstd-1573-tiles-of-32.tif",
       {"--compression", "zstd", "--tile-size", "32", "--threads", "2",
        "--samples", "keep", "--rounding", "nearest", "-l", "1"},
       nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file);
    fixture::TempDir dir;
    fixture::write_bytes(
        dir.file("a.tif"),
        fixture::read_bytes(std::string(SOURCE_DIR) + "/fuzz/findings/" +
                            row.file));
    // Placed first, so a row's own options come after it on the command line.
    std::vector<std::string> arguments = {"--memory", "1G"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back("a.tif");
    const fixture::Output ran = fixture::run_queldor_batch(arguments, dir.path());
    if (row.refused) {
      EXPECT_EQ(ran.status, 1) << ran.err;
      EXPECT_NE(ran.err.find(std::string("queldor-batch: ") + row.refused),
                std::string::npos)
          << ran.err;
      EXPECT_EQ(dir.names(), std::vector<std::string>{"a.tif"});
    } else {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, "conv_a.tif\n");
      EXPECT_EQ(dir.names(),
                (std::vector<std::string>{"a.tif", "conv_a.tif"}));
    }
  }
}

// tiffset rewrites tag 256, the width, to 2,000,000,000 on a 512 x 256 file, so strip 0 is claimed
// to hold far more than was written. b.tif must still be made.
TEST(DirectEngine, AHeaderClaimingAHugeWidthIsAFailureAndTheBatchGoesOn) {
  fixture::TempDir dir;
  write_source(dir.file("a.tif"), {"8-bit RGB", 512, 256});
  write_source(dir.file("b.tif"), {"8-bit RGB", 100, 80});
  ASSERT_TRUE(
      run_command({"tiffset", "-s", "256", "2000000000", dir.file("a.tif")})
          .succeeded());
  const fixture::Output ran =
      batch_in(dir.path(), "", {"-l", "2", "a.tif", "b.tif"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.err.find("queldor-batch: a.tif: cannot be read: its strip 0 "
                         "claims "),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out, "conv_b.tif\n");
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"a.tif", "b.tif", "conv_b.tif"}));
}

// Guards against the temporary name (the pyramid's name with 8 characters
// more) passing the longest name a folder takes, where the tools succeed.
TEST(DirectEngine, MakesAPyramidWhoseNameIsNearTheLongestAllowed) {
  fixture::TempDir dir;
  // 244 characters, and 249 with "conv_". Eight more would be 257, past the 255 bytes most Linux
  // file systems allow in one name. The run must still make the pyramid.
  const std::string name = std::string(240, 'n') + ".tif";
  write_source(dir.file(name), {"8-bit RGB", 100, 80});
  const fixture::Output ran = batch_in(dir.path(), "", {"-l", "2", name});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "conv_" + name + "\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"conv_" + name, name}));
  // With 2 levels, the pyramid has three directories.
  EXPECT_EQ(fixture::directory_count(dir.file("conv_" + name)), 3);
}

// Guards against no progress at -l 0, and the image shown as done before
// its file is checked and renamed.
TEST(DirectEngine, ProgressMovesAndStaysShortOfDone) {
  // Records every progress value, in the order reported.
  struct Recording : BatchObserver {
    void progress(float value) override { values.push_back(value); }
    std::vector<float> values;
  };
  for (const int levels : {0, 2}) {
    SCOPED_TRACE("levels " + std::to_string(levels));
    fixture::TempDir dir;
    // 700 rows give three bands of 256 rows (256, 256 and 188), whatever the level count.
    write_source(dir.file("a.tif"), {"8-bit RGB", 100, 700});
    const ImageJob job = fixture::image_job(dir, "a.tif", levels);
    Recording recording;
    // A check that always returns no problem, so the engine's result is accepted as is.
    DirectEngine engine(
        [](const std::string &, ImageSize, int,
           const PyramidForm &) -> std::optional<std::string> {
          return std::nullopt;
        });
    const EngineOutcome made = engine.make(job, recording);
    ASSERT_FALSE(made.failure) << *made.failure;
    ASSERT_EQ(recording.values.size(), 3u); // one per band of 256 rows
    EXPECT_TRUE(
        std::is_sorted(recording.values.begin(), recording.values.end()));
    EXPECT_GT(recording.values.front(), 0.f);
    // The last value is close to 1 but below it: the bands are done, while the check and rename
    // are still to come.
    EXPECT_GT(recording.values.back(), 0.95f);
    EXPECT_LT(recording.values.back(), 1.f);
  }
}

TEST(DirectEngine, AFolderItCannotWriteInIsNamed) {
  fixture::TempDir dir;
  write_source(dir.file("a.tif"), {"8-bit RGB", 100, 80});
  // Root writes in read-only folders; an immutable folder stops it too.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  bool immutable = false;
  // Still writable means the user can write anyway, so the folder is made immutable as well. This
  // is remembered, so it can be undone.
  if (::access(dir.path().c_str(), W_OK) == 0)
    immutable = run_command({"chattr", "+i", dir.path()}).succeeded();
  const bool unwritable = ::access(dir.path().c_str(), W_OK) != 0;
  const fixture::Output ran =
      unwritable ? batch_in(dir.path(), "", {"-l", "2", "a.tif"})
                 : fixture::Output{};
  // Permissions are restored before any skip or expectation, so the temporary folder can be
  // removed.
  if (immutable)
    run_command({"chattr", "-i", dir.path()});
  ::chmod(dir.path().c_str(), 0755);
  if (!unwritable)
    GTEST_SKIP() << "this user can write in every folder here";
  // The run fails and names the folder, with nothing on stdout and only the source left.
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("a.tif: cannot write in the working folder: "),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.tif"});
}

TEST(DirectEngine, StopsWhenAskedAndRemovesItsFile) {
  struct Stopping : BatchObserver {
    // The first query answers no and every later one yes, so the run stops after it has started.
    bool stop_requested() override { return ++asked > 1; }
    int asked = 0;
  };
  fixture::TempDir dir;
  write_source(dir.file("a.tif"), {"8-bit RGB", 300, 700});
  const std::string earlier =
      fixture::write_earlier_pyramid(dir.file("conv_a.tif"));
  EchoingRunner runner;
  Stopping stopping;
  BatchSettings settings =
      one_image(dir, "a.tif", 2, "conv_", EngineChoice::direct);
  const BatchReport report = run_batch(settings, runner, stopping);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].reason.find("stopped"), std::string::npos);
  // After the stop, the earlier pyramid is unchanged and no temporary file is left.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
  EXPECT_EQ(fixture::read_bytes(dir.file("conv_a.tif")), earlier);
}

TEST(DirectEngine, SeveralImagesAtOnceEachAsAlone) {
  fixture::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("p" + std::to_string(i) + ".tif");
    // Sizes differ per image: i = 3 gives 411 x 220.
    write_source(dir.file(names.back()),
                 {"8-bit RGB", 300u + 37u * i, 280u - 20u * i});
  }
  // `alone` is built before bad.tif is added, so it lists only the four good images.
  BatchSettings alone = same_folder_batch(3, dir.path(), names, "one_");
  // One that fails among them takes nothing from the others.
  fixture::write_bytes(dir.file("bad.tif"), "not a TIFF");
  // bad.tif goes in the middle, so good images come both before and after it.
  names.insert(names.begin() + 2, "bad.tif");
  alone.engine = EngineChoice::direct;
  BatchSettings together = same_folder_batch(3, dir.path(), names, "four_");
  together.engine = EngineChoice::direct;
  together.jobs = 4;
  // The one-at-a-time run gives the reference bytes for each image.
  ASSERT_TRUE(fixture::run_batch_quietly(alone).report.problems.empty());
  const BatchReport report = fixture::run_batch_quietly(together).report;
  ASSERT_EQ(report.problems.size(), 1u) << describe(report);
  EXPECT_EQ(report.problems[0].image, dir.file("bad.tif"));
  // Four workers still report the made pyramids in input order, which the loop below relies on.
  ASSERT_EQ(report.made.size(), 4u);
  // Drops bad.tif again so names lines up with report.made.
  names.erase(names.begin() + 2);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(report.made[i], dir.file("four_" + names[i]));
    EXPECT_TRUE(fixture::read_bytes(dir.file("one_" + names[i])) ==
                fixture::read_bytes(dir.file("four_" + names[i])))
        << names[i];
  }
}

// The direct engine renames a new file over the pyramid's name, so other
// names of an earlier pyramid keep what they held; a link is refused as
// with the tools, which would write through it.
// Guards against the source opened again by its name for its planes and
// for libtiff's RGBA read: a file put in its place after the checks was
// read (a layout other than the first overflowed the row buffer; a FIFO
// held the run for ever).
TEST(DirectEngine, ReadsTheFileItCheckedWhateverItsNameComesToName) {
  // Two layouts that make the engine read a plane or the RGBA data beyond the first pass over the
  // file.
  const Source kinds[] = {
      {"planar separate in strips, a handle a plane", 300, 200, 3, 8,
       PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE},
      {"planar separate RGBA, through libtiff's RGBA read", 300, 200, 4, 8,
       PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 0, 16,
       EXTRASAMPLE_UNASSALPHA},
  };
  // A different size and layout, so reading this file in place of the checked one changes the
  // pyramid or its buffers.
  const Source other{"wider and flatter", 900, 50, 4, 8, PHOTOMETRIC_RGB,
                     PLANARCONFIG_SEPARATE};
  // another_image renames a new file over a.tif, fifo replaces a.tif with a named pipe, and
  // rewritten_in_place truncates a.tif and writes other into it.
  enum class Swap { another_image, fifo, rewritten_in_place };
  for (const Source &kind : kinds)
    for (const Swap swap :
         {Swap::another_image, Swap::fifo, Swap::rewritten_in_place}) {
      SCOPED_TRACE(std::string(kind.what) + ", swap " +
                   std::to_string(int(swap)));
      fixture::TempDir dir;
      write_source(dir.file("a.tif"), kind);
      write_source(dir.file("copy.tif"), kind);
      // The job is made before the swap, from the original a.tif. copy.tif holds the same source
      // and is left untouched, as the reference.
      ImageJob job = fixture::image_job(dir, "a.tif", 2);
      const ImageJob copy = fixture::image_job(dir, "copy.tif", 2);
      switch (swap) {
      case Swap::another_image:
        write_source(dir.file("other.tif"), other);
        ASSERT_EQ(std::rename(dir.file("other.tif").c_str(),
                              dir.file("a.tif").c_str()),
                  0);
        break;
      case Swap::fifo:
        ASSERT_EQ(::unlink(dir.file("a.tif").c_str()), 0);
        ASSERT_EQ(mkfifo(dir.file("a.tif").c_str(), 0666), 0);
        break;
      case Swap::rewritten_in_place:
        write_source(dir.file("a.tif"), other);
        break;
      }
      QuietObserver quiet;
      DirectEngine engine(pyramid_problem);
      const EngineOutcome made = engine.make(job, quiet);
      // A file changed in place cannot be read back as it was checked. The engine must report the
      // change and leave no pyramid.
      if (swap == Swap::rewritten_in_place) {
        ASSERT_TRUE(made.failure);
        EXPECT_NE(made.failure->find("the file changed while it was read"),
                  std::string::npos)
            << *made.failure;
        EXPECT_FALSE(fixture::exists(job.pyramid));
        continue;
      }
      ASSERT_FALSE(made.failure) << *made.failure;
      // The untouched copy's pyramid is the reference: the engine must have made the pyramid of
      // the bytes a.tif held when the job was made.
      ASSERT_FALSE(engine.make(copy, quiet).failure);
      EXPECT_TRUE(fixture::read_bytes(job.pyramid) ==
                  fixture::read_bytes(copy.pyramid))
          << "not the pyramid of the file that was checked";
    }
}

// Guards against an exception in a worker of --jobs (here from the check of
// the result) ending the program with the hidden file left.
TEST(DirectEngine, AnExceptionEndsItsImageAloneAndLeavesNothing) {
  fixture::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("p" + std::to_string(i) + ".tif");
    write_source(dir.file(names.back()), {"8-bit RGB", 300, 200});
  }
  BatchSettings settings = same_folder_batch(2, dir.path(), names, "conv_");
  settings.engine = EngineChoice::direct;
  settings.jobs = 2;
  BatchTools tools;
  // The check throws only for p1's temporary file, whose name contains ".conv_p1.tif.". Every
  // other image gets the normal check.
  tools.check = [&](const std::string &pyramid, ImageSize first, int levels,
                    const PyramidForm &form) {
    if (pyramid.find(".conv_p1.tif.") != std::string::npos)
      throw std::runtime_error("the check gave up");
    return pyramid_problem(pyramid, first, levels, form);
  };
  EchoingRunner runner;
  BatchObserver observer;
  // Stdout is captured only to keep the run quiet.
  testing::internal::CaptureStdout();
  const BatchReport report = run_batch(settings, runner, observer, tools);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(report.problems.size(), 1u) << describe(report);
  EXPECT_EQ(report.problems[0].image, dir.file("p1.tif"));
  // The exception's text is kept, after the "making it: " prefix.
  EXPECT_EQ(report.problems[0].reason, "making it: the check gave up");
  EXPECT_EQ(report.made.size(), 2u);
  // Only the two good pyramids are added; nothing is left for p1.
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"conv_p0.tif", "conv_p2.tif", "p0.tif",
                                      "p1.tif", "p2.tif"}));
}

TEST(DirectEngine, AnEarlierPyramidsOtherNamesAndLinkTargetsAreLeftAlone) {
  fixture::TempDir dir;
  write_source(dir.file("a.tif"), {"8-bit RGB", 100, 80});
  write_source(dir.file("b.tif"), {"8-bit RGB", 90, 70});
  const std::string earlier =
      fixture::write_earlier_pyramid(dir.file("conv_a.tif"));
  // kept.tif is a hard link to the earlier pyramid. It must keep the earlier bytes, which holds
  // only if a new file takes the name rather than the old one being rewritten.
  ASSERT_EQ(
      ::link(dir.file("conv_a.tif").c_str(), dir.file("kept.tif").c_str()), 0);
  fixture::write_bytes(dir.file("target.tif"), "the link's target");
  // conv_b.tif is a symbolic link. b.tif must be refused, and target.tif left as it was.
  ASSERT_EQ(::symlink("target.tif", dir.file("conv_b.tif").c_str()), 0);
  BatchSettings settings =
      same_folder_batch(1, dir.path(), {"a.tif", "b.tif"}, "conv_");
  settings.engine = EngineChoice::direct;
  const BatchReport report = fixture::run_batch_quietly(settings).report;
  EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_a.tif")});
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].reason,
            "its pyramid file " + dir.file("conv_b.tif") +
                " is a link to target.tif; the run would overwrite "
                "target.tif");
  EXPECT_EQ(fixture::read_bytes(dir.file("kept.tif")), earlier);
  // One level gives two directories.
  EXPECT_EQ(fixture::directory_count(dir.file("conv_a.tif")), 2);
  EXPECT_EQ(fixture::read_bytes(dir.file("target.tif")), "the link's target");
}

// The direct engine writes BigTIFF only past 4 GiB, too large for a test:
// so the layout itself is checked in both formats, through libtiff.
TEST(TiffLayout, ClassicAndBigTiffFilesReadBack) {
  // Two 24-bit directories, 600 x 300 and 300 x 150, are laid out in each format and read back
  // through libtiff.
  for (const TiffFormat format : {TiffFormat::classic, TiffFormat::big}) {
    std::vector<tiff_layout::Directory> dirs;
    dirs.push_back(tiff_layout::directory_of(600, 300, 1, 24));
    dirs.push_back(tiff_layout::directory_of(300, 150, 1, 24));
    for (std::size_t d = 0; d < dirs.size(); ++d) {
      tiff_layout::Entries &e = dirs[d].entries;
      e.longs(TIFFTAG_SUBFILETYPE, {std::uint32_t(d)});
      e.longs(TIFFTAG_IMAGEWIDTH, {dirs[d].width});
      e.longs(TIFFTAG_IMAGELENGTH, {dirs[d].height});
      e.shorts(TIFFTAG_BITSPERSAMPLE, {8, 8, 8});
      e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
      e.shorts(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_RGB});
      e.shorts(TIFFTAG_SAMPLESPERPIXEL, {3});
      e.rationals(TIFFTAG_XRESOLUTION, {72.5});
      e.ascii(TIFFTAG_IMAGEDESCRIPTION, "a layout");
    }
    const tiff_layout::LaidOutFile file = tiff_layout::lay_out(dirs, format);
    fixture::TempDir dir;
    std::string bytes(file.head.begin(), file.head.end());
    // Every byte past the laid-out head is 7, so each decoded sample must be 7.
    bytes.resize(file.bytes, '\x07');
    fixture::write_bytes(dir.file("x.tif"), bytes);
    const std::string what =
        format == TiffFormat::big ? "BigTIFF" : "classic TIFF";
    TiffHandle t(TIFFOpen(dir.file("x.tif").c_str(), "r"));
    ASSERT_TRUE(t) << what;
    EXPECT_EQ(TIFFIsBigTIFF(t.get()) != 0, format == TiffFormat::big) << what;
    ASSERT_EQ(TIFFNumberOfDirectories(t.get()), 2u) << what;
    for (tdir_t d = 0; d < 2; ++d) {
      ASSERT_TRUE(TIFFSetDirectory(t.get(), d));
      float resolution = 0;
      char *text = nullptr;
      EXPECT_TRUE(TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &resolution));
      EXPECT_EQ(resolution, 72.5f) << what;
      EXPECT_TRUE(TIFFGetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, &text));
      EXPECT_STREQ(text, "a layout");
      // The first tags_of fields: the tiles are 256 square, as laid out.
      const std::string expected = "width=" + std::to_string(dirs[d].width) +
                                   " height=" + std::to_string(dirs[d].height) +
                                   " tile_width=256 tile_length=256 bits=8 ";
      EXPECT_EQ(tags_of(t.get()).substr(0, expected.size()), expected) << what;
      const std::vector<std::uint8_t> samples =
          samples_of(t.get(), what + " directory " + std::to_string(d));
      EXPECT_EQ(samples.size(),
                std::size_t(dirs[d].width) * dirs[d].height * 3);
      EXPECT_TRUE(std::all_of(samples.begin(), samples.end(),
                              [](std::uint8_t b) { return b == 7; }))
          << what;
      // Tiles sit one after another from data_offset. For example, 600 x 300 has 6 tiles of
      // 196,608 bytes.
      for (std::uint32_t i = 0; i < TIFFNumberOfTiles(t.get()); ++i)
        EXPECT_EQ(TIFFGetStrileOffset(t.get(), i),
                  dirs[d].data_offset + i * dirs[d].tile_bytes());
    }
  }
}

// Guards against a band's size wrapping past 64 bits (a width near 2^32,
// many planes of wide samples), so that a band would be allocated small and
// written past: every size is exact or UINT64_MAX, and the file is refused.
TEST(TiffLayout, SizesAHeaderClaimsDoNotWrap) {
  // Rows give the expected sizes. For 8-bit RGB: a tile row is 256 * 24 / 8 = 768 bytes, a tile
  // 196,608 bytes, 3 x 2 = 6 tiles, and a band of one row of 3 tiles 589,824 bytes. With width
  // UINT32_MAX there are 16,777,216 tile columns, and 65535 planes give 1,099,494,850,560 tiles,
  // whose band does not fit 64 bits.
  const struct {
    const char *what;
    std::uint32_t width, height;
    std::uint16_t planes;
    std::uint64_t bits_per_pixel;
    std::uint64_t tile_row_bytes, tile_bytes, tiles, band_bytes;
    bool laid_out;
  } rows[] = {
      {"8-bit RGB", 600, 300, 1, 24, 768, 196608, 6, 589824, true},
      {"65535 samples of 65535 bits, contiguous: a tile row past 32 bits", 300,
       300, 1, 65535u * 65535u, 137434759200, 35183298355200, 4, 70366596710400,
       true},
      {"a width near 2^32, 65535 separate planes of 65535 bits", UINT32_MAX,
       256, 65535, 65535, 2097120, 536862720, 1099494850560, UINT64_MAX, false},
      {"2^32 x 2^32 pixels of 8 bits: tiles of 2^64 bytes", UINT32_MAX,
       UINT32_MAX, 1, 8, 256, 65536, 281474976710656, 1099511627776, false},
  };
  for (const auto &row : rows) {
    std::vector<tiff_layout::Directory> dirs{tiff_layout::directory_of(
        row.width, row.height, row.planes, row.bits_per_pixel)};
    const tiff_layout::Directory &d = dirs[0];
    EXPECT_EQ(d.tile_row_bytes, row.tile_row_bytes) << row.what;
    EXPECT_EQ(d.tile_bytes(), row.tile_bytes) << row.what;
    EXPECT_EQ(d.tiles(), row.tiles) << row.what;
    EXPECT_EQ(d.band_bytes(), row.band_bytes) << row.what;
    const tiff_layout::LaidOutFile file =
        tiff_layout::lay_out(dirs, TiffFormat::big);
    // The problem is empty exactly when the layout fits. Otherwise no head is produced.
    EXPECT_EQ(file.problem.empty(), row.laid_out) << row.what;
    if (!row.laid_out) {
      EXPECT_EQ(file.problem, "the file would take more than 2^64 bytes");
      EXPECT_TRUE(file.head.empty());
    }
  }
}

// The three forms of the 2 x 2 arithmetic give the same bytes, at every
// count (the vector code takes four pixels at a time, the rest one by one).
TEST(Halving, RgbGreyAndRasterRowsGiveTheSameLevel) {
  // Counts cover empty, below four, exactly four, between multiples of four, and larger rows.
  for (std::uint32_t count : {0u, 1u, 3u, 4u, 5u, 17u, 64u}) {
    std::vector<std::uint32_t> upper(2 * count), lower(2 * count);
    std::vector<std::uint8_t> rgb_up(6 * count), rgb_down(6 * count);
    std::vector<std::uint8_t> grey_up(2 * count), grey_down(2 * count);
    std::vector<std::uint32_t> grey_words_up(2 * count),
        grey_words_down(2 * count);
    for (std::uint32_t x = 0; x < 2 * count; ++x) {
      const auto value = [&](std::uint32_t row, std::uint32_t c) {
        return std::uint8_t(x == 0 ? 255 : (x * 37 + row * 101 + c * 59) % 256);
      };
      for (std::uint32_t c = 0; c < 3; ++c) {
        rgb_up[3 * x + c] = value(0, c);
        rgb_down[3 * x + c] = value(1, c);
      }
      // Upper and lower rows carry different alpha, 0xFF and 0x80. The RGBA result must still
      // equal the RGB one, so alpha has no effect on the colour channels.
      upper[x] =
          value(0, 0) | value(0, 1) << 8 | value(0, 2) << 16 | 0xFFu << 24;
      lower[x] =
          value(1, 0) | value(1, 1) << 8 | value(1, 2) << 16 | 0x80u << 24;
      grey_up[x] = value(0, 0);
      grey_down[x] = value(1, 0);
      // Multiplying by 0x010101 puts the grey value in all three colour bytes.
      grey_words_up[x] = grey_up[x] * 0x010101u | 0xFF000000u;
      grey_words_down[x] = grey_down[x] * 0x010101u | 0xFF000000u;
    }
    // Each output has one extra byte set to 9 as a sentinel, to catch writes past the row.
    std::vector<std::uint8_t> from_words(3 * count + 1, 9),
        from_rgb(3 * count + 1, 9), from_grey(3 * count + 1, 9),
        from_grey_words(3 * count + 1, 9);
    halve_rgba_rows(upper.data(), lower.data(), count, from_words.data());
    halve_rgb_rows(rgb_up.data(), rgb_down.data(), count, from_rgb.data());
    halve_grey_rows(grey_up.data(), grey_down.data(), count, from_grey.data());
    halve_rgba_rows(grey_words_up.data(), grey_words_down.data(), count,
                    from_grey_words.data());
    EXPECT_EQ(from_rgb, from_words) << count;
    EXPECT_EQ(from_grey, from_grey_words) << count;
    EXPECT_EQ(from_words.back(), 9) << "wrote past the row, " << count;
    // Each channel the sum of the four samples, each divided by 4 and
    // rounded down (white, in column 0, gives 252).
    std::vector<std::uint8_t> expected(3 * count + 1, 9);
    for (std::uint32_t i = 0; i < 3 * count; ++i) {
      // Output sample i is channel i % 3 of output pixel i / 3, from input pixels 2 * (i / 3) and
      // the one after. For example, i = 4 reads x = 7 and x = 10.
      const std::uint32_t x = i / 3 * 6 + i % 3;
      expected[i] = std::uint8_t(rgb_up[x] / 4 + rgb_up[x + 3] / 4 +
                                 rgb_down[x] / 4 + rgb_down[x + 3] / 4);
    }
    EXPECT_EQ(from_rgb, expected) << count;
  }
}

// The direct engine writes no file of a fixed name, so runs of it share a
// folder; a run of the tools there keeps it out, and it keeps them out.
TEST(DirectEngine, SharesAFolderWithItsOwnKindButNotWithTheTools) {
  // A shared hold by another run must not make the direct engine wait. An exclusive hold, as the
  // tools take, must make it wait until released.
  const struct {
    FolderLock::Mode other; // how another run holds the folder
    bool waits;
  } rows[] = {{FolderLock::Mode::shared, false},
              {FolderLock::Mode::exclusive, true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.waits ? "beside the tools" : "beside the direct engine");
    fixture::TempDir dir;
    write_source(dir.file("a.tif"), {"8-bit RGB", 40, 30});
    FolderLock other;
    ASSERT_EQ(other.try_take(dir.path(), row.other), FolderLock::Outcome::held);
    struct Waiting : BatchObserver {
      void waiting_for_folder(const std::string &) override {
        // The other hold is released on the third wait, so an exclusive row must wait exactly
        // three times.
        if (++waits == 3)
          other->release();
      }
      // Past 100 waits the lock is not seen to go: stop rather than hang.
      bool stop_requested() override { return waits > 100; }
      FolderLock *other = nullptr;
      int waits = 0;
    } observer;
    observer.other = &other;
    EchoingRunner runner;
    // Stderr is captured only to keep the waiting messages out of the test output.
    testing::internal::CaptureStderr();
    const BatchReport report =
        run_batch(one_image(dir, "a.tif", 2, "conv_", EngineChoice::direct),
                  runner, observer);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(observer.waits, row.waits ? 3 : 0);
    EXPECT_EQ(report.made.size(), 1u) << describe(report);
  }
}

// The new pyramid reaches the disk before it takes the name, and the name
// after: a power loss leaves the earlier pyramid or the whole new one. Its
// writeback starts while it is written, so the flush waits for the tail
// alone; the earlier pyramid is swapped with it, not renamed over (which
// ext4 follows with a flush of its own), where the file system can swap.
TEST(DirectEngine, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  const struct {
    const char *fails; // the call that fails, with EIO; none when empty
    bool swaps;        // the file system can swap names
    std::vector<std::string> calls;
    const char *said; // the end of the failure; none when empty
    bool replaced;    // the pyramid's name holds the new pyramid
  } cases[] = {
      {"", true, {"writeback", "fsync file", "exchange", "fsync folder"}, "",
       true},
      {"", false,
       {"writeback", "fsync file", "exchange", "rename", "fsync folder"}, "",
       true},
      {"fsync file",
       true,
       {"writeback", "fsync file"},
       ": cannot flush it to disk: Input/output error",
       false},
      {"exchange", true, {"writeback", "fsync file", "exchange"},
       ": Input/output error", false},
      {"rename", false, {"writeback", "fsync file", "exchange", "rename"},
       ": Input/output error", false},
      {"fsync folder",
       true,
       {"writeback", "fsync file", "exchange", "fsync folder"},
       " cannot be flushed to disk (Input/output error), so a power loss may "
       "yet undo the rename",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(*c.fails ? c.fails : "none fails");
    SCOPED_TRACE(c.swaps ? "names swapped" : "no swap");
    fixture::TempDir dir;
    write_source(dir.file("a.tif"), {"8-bit RGB", 300, 200});
    fixture::write_bytes(dir.file("conv_a.tif"), "an earlier pyramid");
    const ImageJob job = fixture::image_job(dir, "a.tif", 2);
    std::vector<std::string> calls;
    const std::string failing = c.fails;
    const auto call = [&](const std::string &name) {
      // Consecutive repeats are recorded once, so many writeback calls appear as one "writeback".
      if (calls.empty() || calls.back() != name)
        calls.push_back(name);
      if (name != failing)
        return 0;
      errno = EIO;
      return -1;
    };
    direct::FileCalls stand_ins;
    stand_ins.fsync = [&](int fd) {
      struct stat st {};
      ::fstat(fd, &st);
      // fstat tells the folder's fsync from the file's.
      if (call(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file"))
        return -1;
      return ::fsync(fd);
    };
    stand_ins.rename = [&](const char *from, const char *to) {
      return call("rename") ? -1 : ::rename(from, to);
    };
    stand_ins.exchange = [&](const char *a, const char *b) {
      if (call("exchange"))
        return -1;
      if (c.swaps)
        return platform::exchange_names(a, b);
      // Without swapping, the exchange reports EINVAL. The expected calls then show a rename after
      // it.
      errno = EINVAL;
      return -1;
    };
    std::uint64_t written_back = 0;
    // Adds up the bytes handed to writeback, to check every byte was covered.
    stand_ins.start_writeback = [&](int, std::uint64_t, std::uint64_t bytes) {
      call("writeback");
      written_back += bytes;
    };
    EngineObserver observer;
    DirectEngine engine(
        [](const std::string &, ImageSize, int,
           const PyramidForm &) -> std::optional<std::string> {
          return std::nullopt;
        },
        stand_ins);

    const EngineOutcome made = engine.make(job, observer);

    EXPECT_EQ(calls, c.calls);
    const std::string said = c.said;
    if (said.empty()) {
      EXPECT_FALSE(made.failure) << *made.failure;
    } else {
      ASSERT_TRUE(made.failure);
      // A failure message starts with the input folder, or with "renaming " and the folder.
      EXPECT_EQ(made.failure->rfind(job.in_folder, 0) == 0 ||
                    made.failure->rfind("renaming " + job.in_folder, 0) == 0,
                true)
          << *made.failure;
      // Compares the message's tail. The min keeps substr from going below position 0 when the
      // message is shorter than the expected tail.
      EXPECT_EQ(made.failure->substr(made.failure->size() -
                                     std::min(said.size(),
                                              made.failure->size())),
                said)
          << *made.failure;
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "conv_a.tif"}));
    // Every byte of the file, the head and the tiles, once at least.
    EXPECT_GE(written_back, 300u * 200 * 3);
    // Where the rename happened (all runs but the failed flush, exchange or rename), the name
    // holds the new three-directory pyramid. Otherwise it holds the earlier bytes.
    if (c.replaced)
      EXPECT_EQ(fixture::directory_count(job.pyramid), 3);
    else
      EXPECT_EQ(fixture::read_bytes(job.pyramid), "an earlier pyramid");
  }
}
