// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

// Reading one tile of a level and turning its samples into colours.

#include "app/window/view_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Where a tile of a level lies, cropped to the image.
struct TilePlace {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Edge tiles are cropped: with a width of 1000 and tiles of 256, tile 3 starts at 768 and is 232
// wide; tx and ty must lie within across() and down().
TilePlace place_of(const ViewLevel &level, std::uint32_t tx, std::uint32_t ty) {
  TilePlace p;
  p.x = tx * level.tile_width;
  p.y = ty * level.tile_height;
  p.width = std::min(level.tile_width, level.width - p.x);
  p.height = std::min(level.tile_height, level.height - p.y);
  return p;
}

// Copies rows of one plane's stored block (`row_bytes` apart) into the
// tile's samples, all planes together: plane `plane` of `planes`.
void copy_plane(const std::uint8_t *block, std::size_t row_bytes,
                std::uint32_t first_row, std::uint32_t rows, int plane,
                int planes, const ViewSamples &s, DecodedTile &tile) {
  const std::size_t pixel = s.pixel_bytes();
  // A contiguous row moves as whole pixels; a separate plane holds one sample per pixel.
  const std::size_t piece = planes == 1 ? pixel : s.bits / 8;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t *from = block + r * row_bytes;
    // The destination is row first_row + r of the tile, offset by the plane's place in the pixel:
    // with 16-bit RGB, plane 1 starts 2 bytes into each 6-byte pixel.
    std::uint8_t *to = tile.samples.data() +
                       (std::size_t(first_row + r) * tile.width) * pixel +
                       std::size_t(plane) * piece;
    if (planes == 1) {
      // One copy of the tile's cropped width; the stored row's padding past the image's edge is
      // skipped by `row_bytes`.
      std::memcpy(to, from, std::size_t(tile.width) * pixel);
      continue;
    }
    // Separate planes are interleaved one sample at a time into each pixel's slot.
    for (std::uint32_t x = 0; x < tile.width; ++x)
      std::memcpy(to + x * pixel, from + x * piece, piece);
  }
}

// The samples through libtiff's own decoding of tiles or strips.
std::optional<std::string> read_stored(TIFF *tif, const ViewLevel &level,
                                       const TilePlace &place,
                                       const ViewSamples &s, DecodedTile &tile) {
  const int planes = s.separate_planes ? s.samples : 1;
  const std::size_t piece = planes == 1 ? s.pixel_bytes() : s.bits / 8;
  std::vector<std::uint8_t> block;
  for (int plane = 0; plane < planes; ++plane) {
    if (level.tiled) {
      // For separate planes TIFFTileSize is one plane's tile, which matches one pass of this loop.
      const tmsize_t size = TIFFTileSize(tif);
      const std::size_t row_bytes = std::size_t(level.tile_width) * piece;
      // The block must hold the cropped tile's rows at the full tile width before copy_plane reads
      // them.
      if (size <= 0 || std::size_t(size) < row_bytes * place.height)
        return std::string("its tiles' size cannot be worked out");
      block.resize(std::size_t(size));
      const ttile_t number =
          TIFFComputeTile(tif, place.x, place.y, 0, tsample_t(plane));
      // On failure libtiff gives a message, which read_tile_samples sees in the count and reports.
      if (TIFFReadEncodedTile(tif, number, block.data(), size) < 0)
        return std::nullopt; // libtiff's message says why
      copy_plane(block.data(), row_bytes, 0, place.height, plane, planes, s,
                 tile);
      continue;
    }
    // Rows per strip default to the whole height and are held between 1 and the height.
    const std::uint32_t rows_per_strip = std::min(
        level.height, std::max(1u, [&] {
          std::uint32_t r = level.height;
          TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &r);
          return r;
        }()));
    const std::size_t row_bytes = std::size_t(level.width) * piece;
    block.resize(row_bytes * rows_per_strip);
    // A strip directory is one tile of the whole image, so every strip of each plane is read; the
    // last strip may hold fewer rows.
    for (std::uint32_t row = 0; row < level.height; row += rows_per_strip) {
      const std::uint32_t rows = std::min(rows_per_strip, level.height - row);
      const tstrip_t strip = TIFFComputeStrip(tif, row, tsample_t(plane));
      const tmsize_t got =
          TIFFReadEncodedStrip(tif, strip, block.data(), tmsize_t(block.size()));
      if (got < 0)
        return std::nullopt;
      // Fewer bytes than its rows need would leave copy_plane reading past the decoded data.
      if (std::size_t(got) < row_bytes * rows)
        return "strip " + std::to_string(strip) + " is short";
      copy_plane(block.data(), row_bytes, row, rows, plane, planes, s, tile);
    }
  }
  return std::nullopt;
}

// The samples through libtiff's RGBA reader, top row first.
bool read_by_rgba(TIFF *tif, const ViewLevel &level, const TilePlace &place,
                  DecodedTile &tile) {
  // A raster of a whole tile; for strips the tile is the image, so this holds the whole image.
  std::vector<std::uint32_t> raster(std::size_t(level.tile_width) *
                                    level.tile_height);
  const bool read =
      level.tiled
          ? TIFFReadRGBATile(tif, place.x, place.y, raster.data())
          : TIFFReadRGBAImageOriented(tif, level.width, level.height,
                                      raster.data(), ORIENTATION_TOPLEFT, 0);
  if (!read)
    return false;
  for (std::uint32_t y = 0; y < place.height; ++y) {
    // The tile reader's rows run from the bottom of the whole tile.
    const std::uint32_t from = level.tiled ? level.tile_height - 1 - y : y;
    const std::uint32_t *row = raster.data() + std::size_t(from) * level.tile_width;
    // The tile's samples are the RGBA reader's 4 bytes per pixel, as rgba_reader_samples sets.
    std::uint8_t *to = tile.samples.data() + std::size_t(y) * place.width * 4;
    for (std::uint32_t x = 0; x < place.width; ++x) {
      to[4 * x] = std::uint8_t(TIFFGetR(row[x]));
      to[4 * x + 1] = std::uint8_t(TIFFGetG(row[x]));
      to[4 * x + 2] = std::uint8_t(TIFFGetB(row[x]));
      to[4 * x + 3] = std::uint8_t(TIFFGetA(row[x]));
    }
  }
  return true;
}

std::uint8_t clamp_byte(double v) {
  // Clamped to 0 to 255, then rounded: 254.6 gives 255, and −3 gives 0.
  return std::uint8_t(std::clamp(v, 0.0, 255.0) + 0.5);
}

// The display value of a colour sample, by the image's range.
std::uint8_t shown(const ViewImage &image, const std::uint8_t *pixel, int c) {
  const ViewSamples &s = image.samples;
  if (!image.range.mapped)
    return pixel[c * (s.bits / 8)];
  const double v = sample_value(s, pixel, c);
  // NaN is drawn as black.
  if (std::isnan(v))
    return 0;
  // With a range of 0 to 4095, the value 2048 gives 2048 / 4095 x 255 ≈ 127.5, rounded to 128;
  // values outside the range are clamped.
  return clamp_byte((v - image.range.low) / (image.range.high - image.range.low) *
                    255.0);
}

// Alpha goes from nothing to the type's full scale (1 for floating point),
// whatever the range of the colours.
std::uint8_t shown_alpha(const ViewSamples &s, const std::uint8_t *pixel) {
  const double v = sample_value(s, pixel, s.alpha);
  // Full scale is 1 for floating point, 2^(bits − 1) − 1 for signed numbers (32767 at 16 bits) and
  // 2^bits − 1 for unsigned ones (65535).
  const double full = s.format == SAMPLEFORMAT_IEEEFP ? 1.0
                      : s.format == SAMPLEFORMAT_INT  ? std::ldexp(1.0, s.bits - 1) - 1
                                                      : std::ldexp(1.0, s.bits) - 1;
  return std::isnan(v) ? 0 : clamp_byte(v / full * 255.0);
}

void colour_pixel(const ViewImage &image, const std::uint8_t *pixel,
                  std::uint8_t *rgba) {
  const ViewSamples &s = image.samples;
  switch (s.photometric) {
  case PHOTOMETRIC_MINISBLACK:
  case PHOTOMETRIC_MINISWHITE: {
    std::uint8_t grey = shown(image, pixel, 0);
    // Min-is-white is inverted after the range is applied.
    if (s.photometric == PHOTOMETRIC_MINISWHITE)
      grey = std::uint8_t(255 - grey);
    rgba[0] = rgba[1] = rgba[2] = grey;
    break;
  }
  case PHOTOMETRIC_PALETTE: {
    // The index is the sample's value truncated; an index past the map's entries is drawn black.
    const std::size_t i = std::size_t(sample_value(s, pixel, 0));
    const std::size_t entries = image.colour_map.size() / 3;
    if (i < entries) {
      for (std::size_t c = 0; c < 3; ++c)
        rgba[c] = std::uint8_t(image.colour_map[c * entries + i] >> 8);
    } else {
      rgba[0] = rgba[1] = rgba[2] = 0;
    }
    break;
  }
  case PHOTOMETRIC_SEPARATED: {
    // Each colour is (255 − ink) x (255 − black) / 255: with no cyan and black at 128, red is 255
    // x 127 / 255 = 127.
    const int k = 255 - shown(image, pixel, 3);
    for (int c = 0; c < 3; ++c)
      rgba[c] = std::uint8_t((255 - shown(image, pixel, c)) * k / 255);
    break;
  }
  default:
    for (int c = 0; c < 3; ++c)
      rgba[c] = shown(image, pixel, c);
  }
  // Alpha follows shown_alpha; with no alpha sample the pixel is opaque.
  rgba[3] = s.alpha >= 0 ? shown_alpha(s, pixel) : 255;
}

} // namespace

double sample_value(const ViewSamples &s, const std::uint8_t *pixel, int c) {
  const std::uint8_t *at = pixel + std::size_t(c) * (s.bits / 8);
  // Format and bits make one key: floating point (3) at 32 bits is 332.
  switch (s.format * 100 + s.bits) {
  case SAMPLEFORMAT_UINT * 100 + 8:
    return *at;
  case SAMPLEFORMAT_INT * 100 + 8:
    return std::int8_t(*at);
// memcpy reads the sample at any alignment, in the byte order the samples are kept in memory.
#define QUELDOR_SAMPLE(format, bits, type)                                     \
  case format * 100 + bits: {                                                  \
    type v;                                                                    \
    std::memcpy(&v, at, sizeof v);                                             \
    return double(v);                                                          \
  }
    QUELDOR_SAMPLE(SAMPLEFORMAT_UINT, 16, std::uint16_t)
    QUELDOR_SAMPLE(SAMPLEFORMAT_INT, 16, std::int16_t)
    QUELDOR_SAMPLE(SAMPLEFORMAT_UINT, 32, std::uint32_t)
    QUELDOR_SAMPLE(SAMPLEFORMAT_INT, 32, std::int32_t)
    QUELDOR_SAMPLE(SAMPLEFORMAT_IEEEFP, 32, float)
    QUELDOR_SAMPLE(SAMPLEFORMAT_IEEEFP, 64, double)
#undef QUELDOR_SAMPLE
  default:
    // Any other format and bits read as 0.
    return 0;
  }
}

DecodedTile read_tile_samples(LevelReader &reader, const ViewImage &image,
                              std::size_t level, std::uint32_t tx,
                              std::uint32_t ty) {
  DecodedTile tile;
  const ViewLevel &l = image.levels[level];
  const TilePlace place = place_of(l, tx, ty);
  // A failure resets the tile, leaving it no size and no samples; the error names the file, the
  // tile, the level, and any change to the file since it was opened.
  const auto failed = [&](const std::string &cause) {
    tile = DecodedTile{};
    tile.error = file_name_of(image.path) + ": tile " + std::to_string(tx) + "," + std::to_string(ty) +
                 " of " + image.level_name(level) + " cannot be read: " + cause;
    if (const auto change = image.change())
      tile.error += " (" + *change + ")";
    return tile;
  };
  // The level's directory must be current before any of its tiles is read.
  if (const auto problem = reader.go_to(level))
    return failed(*problem);
  tile.width = place.width;
  tile.height = place.height;
  tile.samples.resize(std::size_t(place.width) * place.height *
                      image.samples.pixel_bytes());
  // Messages counted from here belong to this tile's read alone.
  const std::size_t before = reader.messages().count();
  if (image.samples.rgba_reader) {
    if (!read_by_rgba(reader.tiff(), l, place, tile))
      return failed(reader.messages().since(before));
  } else if (const auto problem =
                 read_stored(reader.tiff(), l, place, image.samples, tile)) {
    return failed(*problem);
  } else if (reader.messages().count() > before) {
    return failed(reader.messages().since(before));
  }
  return tile;
}

void colour_tile(const ViewImage &image, DecodedTile &tile) {
  const std::size_t pixels = std::size_t(tile.width) * tile.height;
  tile.rgba.resize(pixels * 4);
  const ViewSamples &s = image.samples;
  const std::size_t pixel = s.pixel_bytes();
  // The RGBA reader's samples already are the tile's colours, so they are copied as they are.
  if (s.rgba_reader) {
    tile.rgba = tile.samples;
    return;
  }
  for (std::size_t p = 0; p < pixels; ++p)
    colour_pixel(image, tile.samples.data() + p * pixel,
                 tile.rgba.data() + p * 4);
}

DecodedTile read_tile(LevelReader &reader, const ViewImage &image,
                      std::size_t level, std::uint32_t tx, std::uint32_t ty) {
  DecodedTile tile = read_tile_samples(reader, image, level, tx, ty);
  // Colours are made only for a tile that was read; a failed tile keeps just its error.
  if (tile.error.empty())
    colour_tile(image, tile);
  return tile;
}

std::string sample_text(const ViewSamples &s, const DecodedTile &tile,
                        std::uint32_t x, std::uint32_t y) {
  // A point outside the tile, or a tile that failed, gives no text.
  if (x >= tile.width || y >= tile.height || tile.samples.empty())
    return "";
  const std::uint8_t *pixel =
      tile.samples.data() + (std::size_t(y) * tile.width + x) * s.pixel_bytes();
  std::string text;
  for (int c = 0; c < s.samples; ++c) {
    char value[32];
    // Floating point shows six significant digits; whole numbers show no decimals. Every sample is
    // shown, alpha included.
    std::snprintf(value, sizeof value,
                  s.format == SAMPLEFORMAT_IEEEFP ? "%.6g" : "%.0f",
                  sample_value(s, pixel, c));
    text += (c ? " " : "") + std::string(value);
  }
  return text;
}
