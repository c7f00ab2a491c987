/*
 * Builds the files and runs the processes that the TIFF tests use. It has libtiff writers for
 * pages, tiled images, sample layouts, YCbCr data and hand-assembled directories, plus readers for
 * bytes and decoded RGB. Every libtiff handle is a TiffHandle, so the file is closed when a writer
 * returns or throws. Writers throw std::runtime_error when libtiff refuses a step, while read_rgb
 * and image_job report through gtest instead. Commands run either through sh with their streams
 * sent to scratch files, or through fork and execv to measure peak memory. TempDir gives each test
 * its own folder and removes it on destruction.
 */
#include "tiff_fixtures.h"

#include "pyramid/runner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace fixture {

namespace {

// TIFFClose also writes out a directory that is still pending. write_tiled_tiff and write_samples
// depend on this, since they never call TIFFWriteDirectory.
struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

} // namespace

// Palette colour i. i * 7 + 30 wraps modulo 256 when cast: i = 40 gives 310, which is stored as
// 54.
Rgba palette_colour(std::uint8_t i) {
  return {i, static_cast<std::uint8_t>(255 - i),
          static_cast<std::uint8_t>(i * 7 + 30)};
}

// Writes each page as its own uncompressed directory, row by row.
void write_tiff(const std::string &path, const std::vector<Page> &pages) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  if (!tif)
    throw std::runtime_error("cannot write fixture " + path);
  for (const Page &page : pages) {
    const bool rgb = page.colour == Colour::rgb;
    // Grey and palette pages store one sample a pixel, RGB pages three, or four with alpha.
    const std::uint16_t samples = !rgb ? 1 : page.with_alpha ? 4 : 3;
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC,
                 rgb                           ? PHOTOMETRIC_RGB
                 : page.colour == Colour::grey ? PHOTOMETRIC_MINISBLACK
                                               : PHOTOMETRIC_PALETTE);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, page.rows_per_strip);
    TIFFSetField(tif.get(), TIFFTAG_FILLORDER, page.fill_order);
    if (!page.description.empty())
      TIFFSetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION,
                   page.description.c_str());
    if (page.with_alpha) {
      const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (page.colour == Colour::palette) {
      std::vector<std::uint16_t> r(256), g(256), b(256);
      for (int i = 0; i < 256; ++i) {
        const Rgba c = palette_colour(static_cast<std::uint8_t>(i));
        // Colormap entries are 16-bit; multiplying by 257 maps 255 to 65535 and 0 to 0.
        r[i] = std::uint16_t(c.r * 257);
        g[i] = std::uint16_t(c.g * 257);
        b[i] = std::uint16_t(c.b * 257);
      }
      TIFFSetField(tif.get(), TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // One row buffer is reused for every row; only out[0] is set on single-sample pages.
    std::vector<std::uint8_t> row(std::size_t(page.width) * samples);
    for (std::uint32_t y = 0; y < page.height; ++y) {
      for (std::uint32_t x = 0; x < page.width; ++x) {
        const Rgba p = page.pixels(x, y);
        std::uint8_t *out = &row[std::size_t(x) * samples];
        out[0] = p.r;
        if (!rgb)
          continue;
        out[1] = p.g;
        out[2] = p.b;
        if (page.with_alpha)
          out[3] = p.a;
      }
      if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0)
        throw std::runtime_error("cannot write fixture row in " + path);
    }
    // Ends this page's directory, so the next page starts a new one.
    if (!TIFFWriteDirectory(tif.get()))
      throw std::runtime_error("cannot write fixture directory in " + path);
  }
}

// Writes an RGB image in square tiles of zero bytes. Only the first tiles_written tiles are
// written, or all of them when tiles_written is negative, and tiles left out keep a byte count of
// 0.
void write_tiled_tiff(const std::string &path, std::uint32_t width,
                      std::uint32_t height, std::uint32_t tile_side,
                      int tiles_written) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  if (!tif)
    throw std::runtime_error("cannot write fixture " + path);
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_TILEWIDTH, tile_side);
  TIFFSetField(tif.get(), TIFFTAG_TILELENGTH, tile_side);
  std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tif.get())));
  const std::uint32_t tiles = TIFFNumberOfTiles(tif.get());
  // For example, 300 x 200 in tiles of 256 makes 2 tiles; tiles_written = 1 writes tile 0 and
  // leaves tile 1 out.
  for (std::uint32_t t = 0;
       t < tiles && (tiles_written < 0 || t < std::uint32_t(tiles_written));
       ++t)
    if (TIFFWriteEncodedTile(tif.get(), t, tile.data(), tile.size()) < 0)
      throw std::runtime_error("cannot write fixture tile in " + path);
}

// A file of a single 16 x 16 tile, written without a tile count; its bytes are returned so a test
// can compare the file later.
std::string write_earlier_pyramid(const std::string &path) {
  write_tiled_tiff(path, 16, 16, 16);
  return read_bytes(path);
}

// Writes raw sample bytes in one of three layouts: separate planes in strips, contiguous strips,
// or contiguous tiles. storage.mode goes to TIFFOpen unchanged.
void write_samples(const std::string &path, const SampleImage &image,
                   const Storage &storage) {
  TiffHandle tif(TIFFOpen(path.c_str(), storage.mode));
  if (!tif)
    throw std::runtime_error("cannot write fixture " + path);
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, image.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, image.samples);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, image.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, image.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, image.separate_planes
                                           ? PLANARCONFIG_SEPARATE
                                           : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, storage.compression);
  TIFFSetField(t, TIFFTAG_FILLORDER, storage.fill_order);
  if (storage.predictor != PREDICTOR_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, storage.predictor);
  if (image.extra)
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &image.extra);
  // A colormap of 2^bits entries. The products wrap to 16 bits: red entry 20 is 81980, which is
  // stored as 16444.
  if (image.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<std::uint16_t> red, green, blue;
    for (std::size_t i = 0; i < (std::size_t(1) << image.bits); ++i) {
      red.push_back(std::uint16_t(i * 4099));
      green.push_back(std::uint16_t(65535 - i * 257));
      blue.push_back(std::uint16_t(i * 7919));
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  // Bytes a row, rounded up for samples smaller than a byte: 5 pixels of one 1-bit sample make 5
  // bits, which is 1 byte.
  const std::size_t row =
      (std::size_t(image.width) * image.samples * image.bits + 7) / 8;
  // libtiff encodes in place (the predictor, the byte order), so each
  // piece is a copy.
  std::vector<std::uint8_t> piece;
  if (image.separate_planes) {
    // Separate planes must have whole-byte samples and be in strips; any other request throws.
    if (storage.tile_side != 0 || image.bits % 8 != 0)
      throw std::runtime_error("separate planes are written in strips, of "
                               "whole bytes a sample: " + path);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    const std::size_t sample = image.bits / 8;
    for (std::uint16_t plane = 0; plane < image.samples; ++plane)
      for (std::uint32_t y = 0; y < image.height; ++y) {
        piece.clear();
        for (std::uint32_t x = 0; x < image.width; ++x) {
          // Picks one plane's sample out of each interleaved pixel, at byte y * row + (x * samples
          // + plane) * sample.
          const auto at = image.bytes.begin() +
                          std::ptrdiff_t(y * row + (x * image.samples + plane) *
                                                       sample);
          piece.insert(piece.end(), at, at + std::ptrdiff_t(sample));
        }
        // The plane is the sample argument, so each plane is written in full, row after row,
        // before the next plane starts.
        if (TIFFWriteScanline(t, piece.data(), y, plane) < 0)
          throw std::runtime_error("cannot write fixture row in " + path);
      }
    return;
  }
  // Contiguous strips of 16 rows, with each row copied out of image.bytes.
  if (storage.tile_side == 0) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      piece.assign(image.bytes.begin() + std::ptrdiff_t(y * row),
                   image.bytes.begin() + std::ptrdiff_t((y + 1) * row));
      if (TIFFWriteScanline(t, piece.data(), y, 0) < 0)
        throw std::runtime_error("cannot write fixture row in " + path);
    }
    return;
  }
  const std::uint32_t side = storage.tile_side;
  TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
  TIFFSetField(t, TIFFTAG_TILELENGTH, side);
  const std::size_t pixel = std::size_t(image.samples) * image.bits / 8;
  for (std::uint32_t y = 0; y < image.height; y += side)
    for (std::uint32_t x = 0; x < image.width; x += side) {
      // A fresh zeroed tile each time, so pixels past the right or bottom edge are 0.
      piece.assign(std::size_t(TIFFTileSize(t)), 0);
      // Edge tiles copy only the part inside the image: with width 20 and side 16, the tile at x =
      // 16 copies 4 pixels a row.
      const std::uint32_t w = std::min(side, image.width - x);
      for (std::uint32_t r = 0; r < std::min(side, image.height - y); ++r)
        std::copy_n(&image.bytes[(y + r) * row + x * pixel], w * pixel,
                    &piece[std::size_t(r) * side * pixel]);
      // x and y are pixel coordinates, and TIFFWriteTile finds the tile that holds them.
      if (TIFFWriteTile(t, piece.data(), x, y, 0, 0) < 0)
        throw std::runtime_error("cannot write fixture tile in " + path);
    }
}

namespace {

// The samples of a YCbCr image's pixel: a luma ramp and small chroma.
std::uint8_t luma(std::uint32_t x, std::uint32_t y) {
  // Always within 60..179.
  return std::uint8_t(60 + (x * 3 + y * 5) % 120);
}
std::uint8_t chroma(std::uint32_t x, std::uint32_t y, int which) {
  // The first chroma sample lies in 110..145 and the second in 112..141.
  return std::uint8_t(which == 0 ? 110 + (x / 3 + y) % 36
                                 : 112 + (x + y / 2) % 30);
}

// The blocks of the rows from `top` and the columns from `left`, `rows` x
// `columns` pixels (whole blocks), as stored.
std::vector<std::uint8_t> ycbcr_blocks(const Ycbcr &image, std::uint32_t left,
                                       std::uint32_t top,
                                       std::uint32_t columns,
                                       std::uint32_t rows) {
  // Each block is h x v luma samples, row by row, followed by one pair of chroma samples taken at
  // the block's top-left pixel. With h = 2 and v = 2, a block is 6 bytes.
  std::vector<std::uint8_t> out;
  for (std::uint32_t by = top; by < top + rows; by += image.v)
    for (std::uint32_t bx = left; bx < left + columns; bx += image.h) {
      for (std::uint32_t j = 0; j < image.v; ++j)
        for (std::uint32_t i = 0; i < image.h; ++i)
          out.push_back(luma(bx + i, by + j));
      out.push_back(chroma(bx, by, 0));
      out.push_back(chroma(bx, by, 1));
    }
  return out;
}

} // namespace

// Writes YCbCr data that is already subsampled, in strips of 32 rows or in square tiles, and hands
// libtiff the stored block layout through the encoded writers.
void write_ycbcr(const std::string &path, const Ycbcr &image) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  if (!tif)
    throw std::runtime_error("cannot write fixture " + path);
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, image.h, image.v);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, image.compression);
  // JPEGCOLORMODE_RAW makes libtiff take the blocks as they are, instead of converting from RGB.
  if (image.compression == COMPRESSION_JPEG)
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW);
  if (image.predictor != PREDICTOR_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, image.predictor);
  if (!image.reference.empty())
    TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, image.reference.data());
  const auto write = [&](bool ok) {
    if (!ok)
      throw std::runtime_error("cannot write fixture data in " + path);
  };
  // Rounded up to whole blocks: libtiff stores the blocks past the edge.
  const auto whole = [](std::uint32_t n, std::uint16_t block) {
    // For example, n = 33 with blocks of 2 gives 34.
    return (n + block - 1) / block * block;
  };
  if (image.tile_side == 0) {
    const std::uint32_t rows = 32;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    for (std::uint32_t y = 0; y < image.height; y += rows) {
      // The last strip holds only the rows left, rounded up to whole blocks: a height of 40 gives
      // strips of 32 and 8 rows.
      std::vector<std::uint8_t> strip = ycbcr_blocks(
          image, 0, y, whole(image.width, image.h),
          whole(std::min(rows, image.height - y), image.v));
      // TIFFComputeStrip turns the strip's first row y into the strip's number.
      write(TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y, 0), strip.data(),
                                  tmsize_t(strip.size())) >= 0);
    }
    return;
  }
  const std::uint32_t side = image.tile_side;
  TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
  TIFFSetField(t, TIFFTAG_TILELENGTH, side);
  for (std::uint32_t y = 0; y < image.height; y += side)
    for (std::uint32_t x = 0; x < image.width; x += side) {
      // Tiles are always full side x side, so pixels past the edge get ramp values too. side must
      // be a multiple of both h and v.
      std::vector<std::uint8_t> tile = ycbcr_blocks(image, x, y, side, side);
      write(TIFFWriteEncodedTile(t, TIFFComputeTile(t, x, y, 0, 0),
                                 tile.data(), tmsize_t(tile.size())) >= 0);
    }
}

// Assembles a little-endian TIFF of one directory by hand, so that the tags, offsets and byte
// counts can say things libtiff would not write.
void write_crafted_tiff(const std::string &path, const CraftedTiff &tiff) {
  auto tags = tiff.tags;
  // When claimed counts are given, they replace the true piece sizes, so a count may differ from
  // the bytes actually present.
  std::vector<std::uint32_t> counts = tiff.claimed_bytes;
  if (counts.empty())
    for (const std::string &piece : tiff.pieces)
      counts.push_back(std::uint32_t(piece.size()));
  // These are the offsets tag and the counts tag for tiles or strips, chosen by tiff.tiled.
  const std::uint16_t offsets_tag = tiff.tiled ? 324 : 273;
  const std::uint16_t counts_tag = tiff.tiled ? 325 : 279;
  // The offsets start as zeros and are filled in once the data's position is known.
  tags.push_back({offsets_tag, std::vector<std::uint32_t>(tiff.pieces.size())});
  tags.push_back({counts_tag, counts});
  // A TIFF directory lists its entries in ascending tag order.
  std::sort(tags.begin(), tags.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  // The header, the directory, the values that do not fit an entry, the
  // pieces.
  const std::uint32_t directory_bytes = 2 + 12 * std::uint32_t(tags.size()) + 4;
  // The directory follows the 8-byte header. Lists of more than one value go right after the
  // directory, and the pieces after those.
  std::uint32_t values_at = 8 + directory_bytes;
  std::uint32_t data_at = values_at;
  // Each list of more than one value takes 4 bytes an entry outside the directory.
  for (const auto &tag : tags)
    if (tag.second.size() > 1)
      data_at += 4 * std::uint32_t(tag.second.size());
  for (auto &tag : tags)
    if (tag.first == offsets_tag)
      for (std::size_t i = 0, at = data_at; i < tiff.pieces.size(); ++i) {
        tag.second[i] = std::uint32_t(at);
        at += tiff.pieces[i].size();
      }
  // An 8-byte header pointing to a directory that starts right after it, as values_at assumes.
  std::string out("II*\0\x08\0\0\0", 8);
  // Appends value low byte first.
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out += char((value >> (8 * i)) & 0xff);
  };
  std::string values;
  put(std::uint32_t(tags.size()), 2);
  for (const auto &[tag, list] : tags) {
    put(tag, 2);
    put(4, 2); // LONG
    put(std::uint32_t(list.size()), 4);
    // A single value fits in the entry's own 4 bytes; a longer list stores an offset into values
    // instead.
    if (list.size() == 1) {
      put(list[0], 4);
      continue;
    }
    // values_at plus what values holds so far gives this list's place, in the same tag order
    // data_at was counted in.
    put(values_at + std::uint32_t(values.size()), 4);
    for (std::uint32_t v : list)
      for (int i = 0; i < 4; ++i)
        values += char((v >> (8 * i)) & 0xff);
  }
  put(0, 4); // no next directory
  out += values;
  for (const std::string &piece : tiff.pieces)
    out += piece;
  write_bytes(path, out);
}

// A page of one colour; the other Page fields keep their defaults.
Page uniform(std::uint32_t width, std::uint32_t height, Rgba colour) {
  return {width, height,
          [colour](std::uint32_t, std::uint32_t) { return colour; }};
}

// A file that cannot be opened gives an empty string rather than an error.
std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const std::string &path, const std::string &bytes) {
  // Replaces any file at path; a failed write is not reported.
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string &path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as existing; an error
  // counts as absent.
  return fs::exists(fs::symlink_status(path, ec));
}

// Decodes one directory to 8-bit RGB, top row first, through libtiff's RGBA reader, dropping
// alpha. width and height are set only when given and only on success.
std::vector<std::uint8_t> read_rgb(const std::string &path, int directory,
                                   std::uint32_t *width,
                                   std::uint32_t *height) {
  std::vector<std::uint8_t> rgb;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  EXPECT_TRUE(tif) << path;
  // Failures are recorded through gtest and give an empty vector, so the caller goes on.
  if (!tif || !TIFFSetDirectory(tif.get(), static_cast<tdir_t>(directory))) {
    ADD_FAILURE() << path << ": no directory " << directory;
    return rgb;
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(),
                                 ORIENTATION_TOPLEFT, 0)) {
    ADD_FAILURE() << path << ": cannot read directory " << directory;
    return rgb;
  }
  rgb.reserve(raster.size() * 3);
  for (std::uint32_t p : raster) {
    rgb.push_back(static_cast<std::uint8_t>(TIFFGetR(p)));
    rgb.push_back(static_cast<std::uint8_t>(TIFFGetG(p)));
    rgb.push_back(static_cast<std::uint8_t>(TIFFGetB(p)));
  }
  if (width)
    *width = w;
  if (height)
    *height = h;
  return rgb;
}

// Splits on newlines; a final newline adds no empty line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Runs the command through sh, in folder when one is given, with stdin from /dev/null and stdout
// and stderr sent to files in a scratch folder.
Output output_of(const std::vector<std::string> &command,
                 const std::string &folder) {
  TempDir scratch;
  std::string line = folder.empty() ? "" : "cd " + shell_quote(folder) + " && ";
  line += trace_line(command) + " >" + shell_quote(scratch.file("out")) +
          " 2>" + shell_quote(scratch.file("err")) + " </dev/null";
  const RunOutcome outcome = run_command({"sh", "-c", line});
  Output output;
  // status is set only for a normal exit; a signal leaves Output's default.
  if (outcome.kind == RunOutcome::Kind::exited)
    output.status = outcome.code;
  output.out = read_bytes(scratch.file("out"));
  output.err = read_bytes(scratch.file("err"));
  return output;
}

// Returns the child's peak resident size as ru_maxrss reports it, or -1 if the child failed to
// start or did not exit with 0. execv does no PATH search, so command[0] must be a path.
long peak_memory_of(std::vector<std::string> command,
                    const std::string &folder) {
  // argv points into command, which is taken by value and lives until the exec.
  std::vector<char *> argv;
  for (std::string &s : command)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  // In the child, all three standard streams become /dev/null, and exit code 127 marks a failed
  // open, chdir or exec.
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (chdir(folder.c_str()) != 0 || null < 0)
      _exit(127);
    for (int fd = 0; fd < 3; ++fd)
      dup2(null, fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

// Runs the batch like make_pyramid does, but keeps the captured stdout as the trace.
BatchOutcome run_batch_quietly(const BatchSettings &settings) {
  EchoingRunner runner;
  BatchObserver observer;
  testing::internal::CaptureStdout();
  BatchOutcome outcome;
  outcome.report = run_batch(settings, runner, observer);
  outcome.trace = testing::internal::GetCapturedStdout();
  return outcome;
}

std::string runs_until_there(const std::string &file) {
  // Each turn sleeps a hundredth of a second at least: enough turns for
  // all the patience, and the program ends even if the file never comes.
  const auto turns = patience / std::chrono::milliseconds(10);
  // file is pasted into the shell line without quoting, so it must need none.
  return "i=0; while [ ! -e " + file + " ] && [ $i -lt " +
         std::to_string(turns) + " ]; do sleep 0.01; i=$((i + 1)); done";
}

int directory_count(const std::string &path) {
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  // Also gives 0 when the file cannot be opened.
  return tif ? TIFFNumberOfDirectories(tif.get()) : 0;
}

// Builds a job that converts name in dir to conv_name beside it. A failed probe is a test failure
// and leaves info at its default; file is copied in either case.
ImageJob image_job(const TempDir &dir, const std::string &name, int levels) {
  ImageJob job;
  job.in_folder = dir.path() + "/";
  job.out_folder = job.in_folder;
  job.name = name;
  job.source = dir.file(name);
  job.pyramid = dir.file("conv_" + name);
  job.levels = levels;
  const ImageProbe probe = probe_image(job.source);
  EXPECT_TRUE(probe.info) << probe.error;
  if (probe.info)
    job.info = *probe.info;
  job.file = probe.file;
  return job;
}

TempDir::TempDir(const std::string &inner) {
  std::string pattern = (fs::temp_directory_path() / "queldor-XXXXXX").string();
  // mkdtemp replaces the X's with a unique name and creates the folder.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary folder");
  root_ = pattern;
  // path_ may be a subfolder of root_; the destructor removes root_, and so everything under it.
  path_ = inner.empty() ? root_ : root_ + "/" + inner;
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adds owner permissions first, so remove_all can get into folders a test made unreadable or
  // read-only. Errors are ignored, so the destructor never throws.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::vector<std::string> names_in(const std::string &folder) {
  std::vector<std::string> names;
  // Throws if folder cannot be read; the names are sorted so comparisons do not depend on
  // directory order.
  for (const auto &entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace fixture
