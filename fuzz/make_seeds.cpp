// Writes the direct engine fuzzer's seeds: small TIFFs (tens of pixels a
// side, a few KB) in the layouts the engine reads differently, so the
// fuzzer starts from every path instead of having to find each header.
// Each is written several times, each copy followed by the three bytes
// that ask for a form of the pyramid (form_bytes.h): every compression for
// every layout, the tile sides, samples, layouts and thread counts in turn
// among them, and for a source in tiles that the pyramid may copy as they
// are stored, the forms that copy them.
//
//   make_seeds FOLDER
//
// Its own libtiff writer rather than the tests' fixtures, which need
// GoogleTest and write 8-bit uncompressed strips only. A layout this
// libtiff cannot write is reported and skipped.
//
// Built and run by fuzz/run.sh.

#include "form_bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

// Lets unique_ptr close the file with TIFFClose whenever the handle leaves its scope or is reset,
// so write_tiff closes it on every path before the file is read back or removed.
struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// One seed image. The defaults give a 24 x 16, 8-bit, little-endian RGB image of one page in
// uncompressed, contiguous strips of 4 rows; each entry in seeds() changes only the fields it
// names.
struct Seed {
  const char *name;
  std::uint32_t width = 24, height = 16;
  std::uint16_t bits = 8, samples = 3;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t tile_side = 0; // 0: strips
  std::uint32_t rows_per_strip = 4;
  std::uint16_t fill_order = FILLORDER_MSB2LSB;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  // Written as ExtraSamples with a count of 1 only when non-zero, so `samples` must already count
  // that extra sample, as rgba's 4 does.
  std::uint16_t extra = 0; // an ExtraSamples value, with one extra sample
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t predictor = 0;
  // Written only when ycbcr_h is non-zero, and ycbcr_v is then written with it.
  std::uint16_t ycbcr_h = 0, ycbcr_v = 0; // subsampling, for YCbCr
  int pages = 1;
  bool big_endian = false;
  // Whether the pyramid may copy its tiles: then its own compression and
  // tile side are among the forms asked for.
  bool tiles_copied = false;
};

// Bytes that vary smoothly enough to compress, but not to nothing.
void fill(std::vector<std::uint8_t> &bytes, std::uint32_t piece) {
  // A ramp of 5 per pixel, 80 apart between the three bytes of a pixel and 17 apart between
  // pieces, wrapping at 256. For piece 0, bytes 0 to 3 are 0, 80, 160, 5; for piece 1 they are 17,
  // 97, 177, 22.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::uint8_t((i / 3) * 5 + piece * 17 + (i % 3) * 80);
}

void set_colour_map(TIFF *tif, std::uint16_t bits) {
  // A palette of 2^bits entries for each channel: 16 for palette4, 256 for palette8.
  const std::size_t n = std::size_t(1) << bits;
  std::vector<std::uint16_t> r(n), g(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Red rises evenly from 0 to 65535 and green is its mirror. For bits 4, red runs 0, 4369, 8738
    // … 65535.
    r[i] = std::uint16_t(i * 65535 / (n - 1));
    g[i] = std::uint16_t(65535 - r[i]);
    b[i] = std::uint16_t((i * 7919) & 0xffff);
  }
  TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
}

// Must run for each page before write_pieces, because the tile size and the strip and tile counts
// that write_pieces asks libtiff for follow from these tags.
void set_tags(TIFF *tif, const Seed &s, int page) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.sample_format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(tif, TIFFTAG_FILLORDER, s.fill_order);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
  // Only multi-page seeds get a SubfileType: 0 on the first page and FILETYPE_PAGE on the later
  // ones.
  if (s.pages > 1)
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, page ? FILETYPE_PAGE : 0);
  if (s.extra) {
    const std::uint16_t extra = s.extra;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (s.photometric == PHOTOMETRIC_PALETTE)
    set_colour_map(tif, s.bits);
  if (s.predictor)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
  if (s.ycbcr_h)
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, s.ycbcr_h, s.ycbcr_v);
  // JPEG seeds are all written at quality 75.
  if (s.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 75);
    // RGB in, YCbCr in the file, as most JPEG-in-TIFF is.
    if (s.photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  // A non-zero tile_side gives square tiles and no RowsPerStrip; zero gives strips of
  // rows_per_strip rows.
  if (s.tile_side) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile_side);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile_side);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
  }
}

// Writes every tile or strip, each filled as a different piece, and stops with false at the first
// write libtiff refuses.
bool write_pieces(TIFF *tif, const Seed &s) {
  if (s.tile_side) {
    // Every tile is written at the full TIFFTileSize, the tiles at the right and bottom edges too.
    std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tif)));
    for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
      fill(tile, t);
      if (TIFFWriteEncodedTile(tif, t, tile.data(), tmsize_t(tile.size())) < 0)
        return false;
    }
    return true;
  }
  // With separate planes, libtiff numbers the strips plane by plane, so the strip count is split
  // per plane. The "separate" seed has 16 rows in strips of 4, so 12 strips, 4 to a plane.
  const std::uint32_t per_plane = TIFFNumberOfStrips(tif) /
                                  (s.planar == PLANARCONFIG_SEPARATE ? s.samples
                                                                     : 1);
  for (std::uint32_t strip = 0; strip < TIFFNumberOfStrips(tif); ++strip) {
    // The strip's first row within its plane. In "separate", strip 5 is 5 % 4 = 1, so its top row
    // is 4.
    const std::uint32_t top = strip % per_plane * s.rows_per_strip;
    // The last strip of a plane may be short: rgb-lzw-many-strips has 37 rows in strips of 2, so
    // strip 18 starts at row 36 and holds 1 row.
    const std::uint32_t rows = std::min(s.rows_per_strip, s.height - top);
    // Sized by libtiff for just those rows, so a short last strip gets a short buffer.
    std::vector<std::uint8_t> bytes(std::size_t(TIFFVStripSize(tif, rows)));
    fill(bytes, strip);
    if (TIFFWriteEncodedStrip(tif, strip, bytes.data(),
                              tmsize_t(bytes.size())) < 0)
      return false;
  }
  return true;
}

// Writes every page of the seed to `path`; on any failure, removes whatever was written and
// returns false.
bool write_tiff(const std::string &path, const Seed &s) {
  {
    // "wb" makes libtiff write a big-endian file and "wl" a little-endian one.
    TiffHandle tif(TIFFOpen(path.c_str(), s.big_endian ? "wb" : "wl"));
    if (!tif)
      return false;
    for (int page = 0; page < s.pages; ++page) {
      set_tags(tif.get(), s, page);
      // TIFFWriteDirectory ends this page's directory, so the next set_tags starts a new page.
      if (!write_pieces(tif.get(), s) || !TIFFWriteDirectory(tif.get())) {
        // The file is closed before it is removed.
        tif.reset();
        std::remove(path.c_str());
        return false;
      }
    }
  }
  // Reached only after the inner block has closed the file, so whoever reads it back gets the
  // whole TIFF.
  return true;
}

// The order of this list matters: main numbers the seeds in this order, and forms_for turns each
// seed's choices on that number.
std::vector<Seed> seeds() {
  std::vector<Seed> all;
  // The returned reference is used only inside its own block, before the next push_back, which may
  // move the vector's elements.
  auto add = [&all](const char *name) -> Seed & {
    all.push_back(Seed{});
    all.back().name = name;
    return all.back();
  };
  add("rgb-strips");
  {
    Seed &s = add("rgb-tiles");
    s.width = 40, s.height = 24, s.tile_side = 16;
  }
  {
    Seed &s = add("grey");
    s.width = 30, s.height = 21, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.rows_per_strip = 3;
  }
  {
    Seed &s = add("grey-tiles");
    s.width = 33, s.height = 17, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.tile_side = 16;
  }
  {
    Seed &s = add("rgb16");
    s.width = 12, s.height = 10, s.bits = 16;
  }
  {
    Seed &s = add("grey16-lzw-predictor");
    s.samples = 1, s.bits = 16, s.photometric = PHOTOMETRIC_MINISBLACK,
    s.compression = COMPRESSION_LZW, s.predictor = PREDICTOR_HORIZONTAL;
  }
  {
    Seed &s = add("rgba");
    s.samples = 4, s.extra = EXTRASAMPLE_UNASSALPHA;
  }
  {
    Seed &s = add("rgba-associated-tiles");
    s.width = 20, s.samples = 4, s.extra = EXTRASAMPLE_ASSOCALPHA,
    s.tile_side = 16;
  }
  {
    Seed &s = add("grey-alpha");
    s.samples = 2, s.photometric = PHOTOMETRIC_MINISBLACK,
    s.extra = EXTRASAMPLE_UNASSALPHA;
  }
  {
    Seed &s = add("palette8");
    s.samples = 1, s.photometric = PHOTOMETRIC_PALETTE;
  }
  {
    Seed &s = add("palette4");
    s.width = 25, s.samples = 1, s.bits = 4, s.photometric = PHOTOMETRIC_PALETTE;
  }
  {
    Seed &s = add("bilevel");
    s.width = 37, s.height = 19, s.samples = 1, s.bits = 1,
    s.photometric = PHOTOMETRIC_MINISWHITE;
  }
  {
    Seed &s = add("bilevel-tiles");
    s.width = 40, s.height = 20, s.samples = 1, s.bits = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.tile_side = 16;
  }
  {
    Seed &s = add("bilevel-packbits-lsb");
    s.width = 29, s.height = 13, s.samples = 1, s.bits = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.compression = COMPRESSION_PACKBITS, s.fill_order = FILLORDER_LSB2MSB;
  }
  {
    Seed &s = add("grey2");
    s.width = 21, s.samples = 1, s.bits = 2,
    s.photometric = PHOTOMETRIC_MINISBLACK;
  }
  {
    Seed &s = add("separate");
    s.planar = PLANARCONFIG_SEPARATE;
  }
  {
    Seed &s = add("separate-tiles");
    s.width = 20, s.height = 20, s.planar = PLANARCONFIG_SEPARATE,
    s.tile_side = 16;
  }
  {
    Seed &s = add("separate-rgba16");
    s.width = 10, s.height = 8, s.bits = 16, s.samples = 4,
    s.extra = EXTRASAMPLE_UNASSALPHA, s.planar = PLANARCONFIG_SEPARATE;
  }
  {
    Seed &s = add("rgb-lzw");
    s.compression = COMPRESSION_LZW;
  }
  {
    Seed &s = add("rgb-deflate-tiles");
    s.width = 36, s.height = 20, s.compression = COMPRESSION_ADOBE_DEFLATE,
    s.tile_side = 16, s.predictor = PREDICTOR_HORIZONTAL;
  }
  {
    Seed &s = add("rgb-packbits");
    s.compression = COMPRESSION_PACKBITS;
  }
  {
    Seed &s = add("rgb-jpeg");
    s.width = 32, s.height = 16, s.compression = COMPRESSION_JPEG,
    s.rows_per_strip = 8;
  }
  {
    Seed &s = add("ycbcr-jpeg");
    s.width = 32, s.height = 32, s.compression = COMPRESSION_JPEG,
    s.photometric = PHOTOMETRIC_YCBCR, s.rows_per_strip = 16;
  }
  {
    Seed &s = add("ycbcr-jpeg-tiles");
    s.width = 40, s.height = 24, s.compression = COMPRESSION_JPEG,
    s.photometric = PHOTOMETRIC_YCBCR, s.tile_side = 16;
  }
  {
    Seed &s = add("ycbcr-raw-2x2");
    s.width = 20, s.height = 12, s.photometric = PHOTOMETRIC_YCBCR,
    s.ycbcr_h = 2, s.ycbcr_v = 2;
  }
  {
    Seed &s = add("ycbcr-raw-2x1");
    s.width = 18, s.height = 9, s.photometric = PHOTOMETRIC_YCBCR,
    s.ycbcr_h = 2, s.ycbcr_v = 1, s.rows_per_strip = 3;
  }
  {
    Seed &s = add("grey-jpeg");
    s.width = 24, s.height = 16, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.compression = COMPRESSION_JPEG,
    s.rows_per_strip = 8;
  }
  {
    Seed &s = add("lsb-first");
    s.fill_order = FILLORDER_LSB2MSB;
  }
  {
    Seed &s = add("orientation-6");
    s.width = 20, s.height = 14, s.orientation = ORIENTATION_RIGHTTOP;
  }
  {
    Seed &s = add("orientation-3-grey-tiles");
    s.width = 20, s.height = 18, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.orientation = ORIENTATION_BOTRIGHT,
    s.tile_side = 16;
  }
  {
    Seed &s = add("multi-page");
    s.width = 16, s.height = 12, s.pages = 2;
  }
  {
    Seed &s = add("cmyk");
    s.width = 16, s.height = 10, s.samples = 4,
    s.photometric = PHOTOMETRIC_SEPARATED;
  }
  {
    Seed &s = add("float-grey");
    s.width = 12, s.height = 10, s.samples = 1, s.bits = 32,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.sample_format = SAMPLEFORMAT_IEEEFP;
  }
  {
    // Wide enough that `--levels auto` asks for a level.
    Seed &s = add("wide-grey-deflate");
    // 600 pixels wide but only 6 rows, in strips of 2.
    s.width = 600, s.height = 6, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.compression = COMPRESSION_ADOBE_DEFLATE, s.rows_per_strip = 2;
  }
  {
    Seed &s = add("rgb16-big-endian");
    s.width = 12, s.height = 10, s.bits = 16, s.big_endian = true;
  }
  {
    Seed &s = add("float-grey-big-endian-tiles");
    s.width = 20, s.height = 18, s.samples = 1, s.bits = 32,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.sample_format = SAMPLEFORMAT_IEEEFP, s.tile_side = 16,
    s.big_endian = true;
  }
  // Many pieces, for the rows decoded ahead on several threads.
  {
    // 37 rows in strips of 2 make 19 strips, the last one a single row.
    Seed &s = add("rgb-lzw-many-strips");
    s.width = 40, s.height = 37, s.compression = COMPRESSION_LZW,
    s.rows_per_strip = 2;
  }
  {
    // 100 x 70 in 16-pixel tiles makes 7 x 5 = 35 tiles.
    Seed &s = add("grey-deflate-many-tiles");
    s.width = 100, s.height = 70, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.compression = COMPRESSION_ADOBE_DEFLATE, s.tile_side = 16;
  }
  // Tiles the pyramid may copy as they are stored, in the forms that would.
  {
    Seed &s = add("copied-rgb-deflate-tiles-16");
    s.width = 40, s.height = 40, s.compression = COMPRESSION_ADOBE_DEFLATE,
    s.tile_side = 16, s.predictor = PREDICTOR_HORIZONTAL, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-rgb-lzw-tiles-32");
    s.width = 70, s.height = 40, s.compression = COMPRESSION_LZW,
    s.tile_side = 32, s.predictor = PREDICTOR_HORIZONTAL, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-grey16-zstd-tiles-16");
    s.width = 33, s.height = 20, s.samples = 1, s.bits = 16,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.compression = COMPRESSION_ZSTD,
    s.tile_side = 16, s.predictor = PREDICTOR_HORIZONTAL, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-grey16-deflate-tiles-big-endian");
    s.width = 20, s.height = 20, s.samples = 1, s.bits = 16,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.compression = COMPRESSION_ADOBE_DEFLATE, s.tile_side = 16,
    s.predictor = PREDICTOR_HORIZONTAL, s.big_endian = true,
    s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-rgb-deflate-tiles-lsb-first");
    s.width = 20, s.height = 20, s.compression = COMPRESSION_ADOBE_DEFLATE,
    s.tile_side = 16, s.predictor = PREDICTOR_HORIZONTAL,
    s.fill_order = FILLORDER_LSB2MSB, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-float-deflate-tiles");
    s.width = 20, s.height = 17, s.samples = 1, s.bits = 32,
    s.photometric = PHOTOMETRIC_MINISBLACK,
    s.sample_format = SAMPLEFORMAT_IEEEFP,
    s.compression = COMPRESSION_ADOBE_DEFLATE, s.tile_side = 16,
    s.predictor = PREDICTOR_FLOATINGPOINT, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-rgb-zstd-tiles-64");
    s.width = 70, s.height = 65, s.compression = COMPRESSION_ZSTD,
    s.tile_side = 64, s.predictor = PREDICTOR_HORIZONTAL, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-ycbcr-jpeg-tiles-16");
    s.width = 40, s.height = 24, s.compression = COMPRESSION_JPEG,
    s.photometric = PHOTOMETRIC_YCBCR, s.tile_side = 16, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-grey-jpeg-tiles-16");
    s.width = 40, s.height = 24, s.samples = 1,
    s.photometric = PHOTOMETRIC_MINISBLACK, s.compression = COMPRESSION_JPEG,
    s.tile_side = 16, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-rgb-webp-tiles-16");
    s.width = 40, s.height = 24, s.compression = COMPRESSION_WEBP,
    s.tile_side = 16, s.tiles_copied = true;
  }
  {
    Seed &s = add("copied-rgba-webp-tiles-16");
    s.width = 24, s.height = 24, s.samples = 4,
    s.extra = EXTRASAMPLE_UNASSALPHA, s.compression = COMPRESSION_WEBP,
    s.tile_side = 16, s.tiles_copied = true;
  }
  return all;
}

// Gives a libtiff compression tag's place in the order of form_bytes.h: none, lzw, deflate, zstd,
// jpeg, webp. Any other tag, PackBits included, gives 0, which means none.
int compression_index(std::uint16_t tag) {
  switch (tag) {
  case COMPRESSION_LZW: return 1;
  case COMPRESSION_ADOBE_DEFLATE: return 2;
  case COMPRESSION_ZSTD: return 3;
  case COMPRESSION_JPEG: return 4;
  case COMPRESSION_WEBP: return 5;
  default: return 0;
  }
}

// The forms asked of seed number `n`: each compression once, the other
// choices turning with n so that, over the seeds, each meets the others.
// A seed whose tiles may be copied asks, besides, for its own compression
// and tile side with either samples, pages and SubIFDs, on one thread and
// on four.
std::vector<fuzz_form::Choice> forms_for(const Seed &s, int n) {
  // quality is left at its default: encode writes no quality, and decode works it out from threads
  // and lossless.
  std::vector<fuzz_form::Choice> forms;
  for (int k = 0; k < fuzz_form::compressions; ++k) {
    fuzz_form::Choice c;
    c.compression = k;
    // Each choice turns with n + k at its own step. For n = 0 and k = 0 this gives side 256, 1
    // thread, pages, reduction 0 and automatic levels. For k = 1 it gives side 16, 3 threads,
    // subifd, reduction 2, all planes and 2 levels.
    c.side = (n + k) % 4;
    c.threads = 1 + (n + 2 * k) % 4;
    // Lossless is asked for only with WebP (k = 5), and only for seeds with an odd number.
    c.lossless = k == 5 && n % 2 == 1;
    c.keep_samples = (n + k) % 2 == 1;
    c.nearest = (n / 2 + k) % 2 == 1;
    c.layout = (n + k) % fuzz_form::layouts;
    c.reduce = (n + 2 * k) % fuzz_form::reductions;
    c.all_planes = (n + k) % 4 == 1;
    c.auto_levels = (n + k) % 3 == 0;
    c.levels = 1 + (n + k) % 3;
    forms.push_back(c);
  }
  if (s.tiles_copied) {
    // Every seed marked tiles_copied has tiles of 16, 32 or 64, so the search finds its side in
    // `sides`.
    const auto side = std::find(std::begin(fuzz_form::sides),
                                std::end(fuzz_form::sides), s.tile_side);
    // Four forms in all. k = 0 is rgb8 with pages on 1 thread; k = 1 is keep with SubIFDs on 1
    // thread; k = 2 and k = 3 repeat these on 4 threads. k = 3 asks for automatic levels, and the
    // others for 2 levels.
    for (int k = 0; k < 4; ++k) {
      fuzz_form::Choice c;
      c.compression = compression_index(s.compression);
      c.side = int(side - std::begin(fuzz_form::sides));
      // For a WebP source, the rgb8 forms (k = 0 and k = 2) ask for lossless WebP.
      c.lossless = s.compression == COMPRESSION_WEBP && k % 2 == 0;
      c.threads = k < 2 ? 1 : 4;
      c.keep_samples = k % 2 == 1;
      c.layout = k % 2;
      c.auto_levels = k == 3;
      c.levels = 2;
      forms.push_back(c);
    }
  }
  return forms;
}

// The whole file, read 4096 bytes at a time; empty when it cannot be opened.
std::vector<char> bytes_of(const std::string &path) {
  std::vector<char> bytes;
  if (FILE *in = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(in);
  }
  return bytes;
}

// The seed once for each of its forms, named for the form; the number of
// files written, 0 when this libtiff cannot write the seed.
int write_seed(const std::string &folder, const Seed &s, int n) {
  // The plain TIFF is written only as a template: it is read back and removed, and only its copies
  // with trailers stay in the folder.
  const std::string plain = folder + "/" + s.name + ".tif";
  if (!write_tiff(plain, s))
    return 0;
  const std::vector<char> tiff = bytes_of(plain);
  std::remove(plain.c_str());
  int written = 0;
  static const char *const names[] = {"none", "lzw",  "deflate",
                                      "zstd", "jpeg", "webp"};
  for (const fuzz_form::Choice &c : forms_for(s, n)) {
    std::uint8_t trailer[3];
    // The trailer follows the TIFF's bytes, where direct_fuzz reads the form.
    fuzz_form::encode(c, trailer);
    char form[96];
    // The file name shows compression, tile side, samples, layout, threads and levels. Seed 0's
    // first form is rgb-strips--none-256-rgb8-pages-t1-auto.tif.
    std::snprintf(form, sizeof form, "%s-%u-%s-%s-t%d-%s", names[c.compression],
                  unsigned(fuzz_form::sides[c.side]),
                  c.keep_samples ? "keep" : "rgb8",
                  c.layout == 0 ? "pages" : c.layout == 1 ? "subifd" : "both",
                  c.threads,
                  c.auto_levels ? "auto" : c.levels == 1 ? "l1"
                                   : c.levels == 2     ? "l2"
                                                       : "l3");
    const std::string path = folder + "/" + s.name + "--" + form + ".tif";
    FILE *out = std::fopen(path.c_str(), "wb");
    // A copy whose file cannot be opened is skipped and not counted.
    if (!out)
      continue;
    std::fwrite(tiff.data(), 1, tiff.size(), out);
    std::fwrite(trailer, 1, sizeof trailer, out);
    // A file counts as written only when fclose succeeds.
    written += std::fclose(out) == 0;
  }
  return written;
}

} // namespace

// Writes every seed's copies into the folder named on the command line, which must already exist.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds FOLDER\n");
    // Exit status 2 means the program was called wrongly.
    return 2;
  }
  // Null handlers keep libtiff's warnings and errors from being printed; a seed that fails gets
  // one line of the program's own.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  int written = 0, n = 0;
  // n counts every seed, written or not, so a seed's forms follow from its place in the list
  // alone.
  for (const Seed &s : seeds()) {
    // Any seed that yields no file is reported and left out of the count.
    if (const int files = write_seed(argv[1], s, n++))
      written += files;
    else
      std::fprintf(stderr, "make_seeds: %s: this libtiff cannot write it\n",
                   s.name);
  }
  std::printf("make_seeds: %d seeds in %s\n", written, argv[1]);
  // Exits with 1 when not a single file was written.
  return written > 0 ? 0 : 1;
}
