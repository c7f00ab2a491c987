// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/sample_rows.h"

#include "pyramid/memory.h"
#include "pyramid/tiff/source_memory.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace direct {

namespace {

// Copies `bits` bits from the start of `from` to bit `at` of `to`, most
// significant bit first, as TIFF packs samples of fewer than 8 bits; the
// bits of `to` around them are kept.
void copy_bits(const std::uint8_t *from, std::uint8_t *to, std::uint64_t at,
               std::uint64_t bits) {
  // As an example, 3 bits placed at `at` = 6 set the masks 0x02 and 0x01 of byte 0, then 0x80 of
  // byte 1; each bit is explicitly set or cleared.
  for (std::uint64_t i = 0; i < bits; ++i) {
    const bool set = from[i / 8] & (0x80 >> (i % 8));
    const std::uint64_t bit = at + i;
    const std::uint8_t mask = std::uint8_t(0x80 >> (bit % 8));
    to[bit / 8] = set ? (to[bit / 8] | mask) : (to[bit / 8] & ~mask);
  }
}

} // namespace

// On the byte path, `x_bits` falls on a byte. For example, 8-bit RGB tiles 16 pixels wide give a
// `row_bits` of 384; the third tile has an `x_bits` of 768, so 48 bytes are copied from byte 96.
void place_tile_rows(const std::uint8_t *tile, std::size_t tile_row_bytes,
                     std::uint32_t rows, std::uint8_t *to,
                     std::size_t row_bytes, std::uint64_t x_bits,
                     std::uint64_t row_bits, bool bit_by_bit) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t *line = to + std::size_t(r) * row_bytes;
    const std::uint8_t *from = tile + std::size_t(r) * tile_row_bytes;
    if (!bit_by_bit)
      std::memcpy(line + x_bits / 8, from, std::size_t((row_bits + 7) / 8));
    else
      copy_bits(from, line, x_bits, row_bits);
  }
}

const char *const changed_while_read =
    "the file changed while it was read: its header is not the one read "
    "first";

std::optional<std::string> whole_piece_problem(const SourceFile &file,
                                               TIFF *tif, std::uint32_t piece,
                                               std::uint64_t counted) {
  // The bytes this piece would need when decoded whole, as jpeg_whole_piece_bytes finds them, must
  // not exceed what was counted; equal passes.
  const std::uint64_t whole = jpeg_whole_piece_bytes(file, tif, piece);
  if (whole <= counted)
    return std::nullopt;
  const char *kind = TIFFIsTiled(tif) ? "tile" : "strip";
  return "reading the full-size image: its " + std::string(kind) + " " +
         std::to_string(piece) +
         " is a JPEG of several scans, which libjpeg decodes whole in "
         "about " +
         mebibytes(whole) + " of memory, more than the " + mebibytes(counted) +
         " counted for one from its first " + kind;
}

SampleRows::SampleRows(TIFF *tif, LibtiffMessages &messages,
                       const SourceLayout &src, std::uint16_t planes,
                       const SourceFile *file, std::uint64_t whole_piece)
    : tif_(tif), file_(file), whole_piece_(whole_piece), messages_(messages),
      src_(src) {
  // For separate planes, the scanline size covers one plane only.
  row_bytes_ = std::size_t(TIFFScanlineSize64(tif));
  if (src.tiled) {
    tile_row_bytes_ = std::size_t(TIFFTileRowSize64(tif));
    // A tile row of samples of fewer than 8 bits need not end on a byte
    // (1-bit samples in tiles 4 pixels wide): the next tile's row then
    // begins inside a byte of the image row.
    const std::uint64_t pixel_bits =
        std::uint64_t(src.bits) *
        (src.planar == PLANARCONFIG_SEPARATE ? 1 : src.samples);
    tile_row_bits_ = std::uint64_t(src.tile_width) * pixel_bits;
    pixel_bits_ = pixel_bits;
    // One tile buffer is shared by every plane; each tile is placed into its plane's cache right
    // after it is read.
    tile_.resize(std::size_t(TIFFTileSize64(tif)));
    cache_.resize(planes);
    // Each plane caches one band of tile rows. UINT32_MAX marks that none is loaded, a value a
    // band index cannot reach.
    cached_.assign(planes, UINT32_MAX);
    // Rows of a tile below the image are never read.
    const std::uint32_t rows = std::min(src.tile_height, src.height);
    for (auto &c : cache_)
      c.resize(row_bytes_ * rows);
  } else {
    // In strips, one line is reused for every row, so each returned row is valid only until the
    // next request.
    line_.resize(row_bytes_);
  }
}

std::optional<std::string> SampleRows::open_planes(const SourceFile &file,
                                                   std::uint16_t planes) {
  if (src_.tiled || planes < 2)
    return std::nullopt;
  // Plane p reads through plane_handles_[p - 1]; each handle is checked against the first handle's
  // layout before it is kept.
  for (std::uint16_t p = 1; p < planes; ++p) {
    const std::size_t before = messages_.count();
    TiffHandle handle = file.tiff(messages_, "m");
    if (!handle)
      return "cannot be read: " + messages_.since(before);
    SourceLayout again;
    if (auto failure = read_source_layout(handle.get(), again))
      return failure;
    if (again != src_)
      return "reading plane " + std::to_string(p) + ": " + changed_while_read;
    plane_handles_.push_back(std::move(handle));
  }
  return std::nullopt;
}

const std::uint8_t *SampleRows::row(std::uint32_t y, std::uint16_t plane) {
  if (!src_.tiled) {
    // Plane 0 uses the main handle, and so does every plane when open_planes made no extra
    // handles.
    TIFF *tif = plane == 0 || plane_handles_.empty()
                    ? tif_
                    : plane_handles_[plane - 1].get();
    // The JPEG check runs only at the first row of each strip. For example, with 16 rows per strip
    // it runs at rows 0, 16 and 32. The max with 1 keeps a zero rows-per-strip from dividing by
    // zero.
    if (y % std::max<std::uint32_t>(1, src_.rows_per_strip) == 0)
      if (auto problem = piece_problem(tif, y, 0, plane)) {
        error_ = *problem;
        return nullptr;
      }
    const std::size_t before = messages_.count();
    if (TIFFReadScanline(tif, line_.data(), y, plane) < 0 ||
        messages_.count() != before)
      return fail(y, before);
    return line_.data();
  }
  // For example, with tiles 256 rows high, y = 600 falls in band 2, 88 rows below its top at 512.
  const std::uint32_t tile_row = y / src_.tile_height;
  // Because each plane keeps its own band, alternating planes within one band never reloads tiles.
  if (cached_[plane] != tile_row && !load(tile_row, plane, y))
    return nullptr;
  return cache_[plane].data() +
         std::size_t(y - tile_row * src_.tile_height) * row_bytes_;
}

bool SampleRows::load(std::uint32_t tile_row, std::uint16_t plane,
                      std::uint32_t y) {
  const std::uint32_t top = tile_row * src_.tile_height;
  // The last band may be short: with a height of 600, the band topped at 512 holds 88 rows.
  const std::uint32_t rows = std::min(src_.tile_height, src_.height - top);
  std::uint8_t *cache = cache_[plane].data();
  const bool whole_bytes = tile_row_bits_ % 8 == 0;
  // Zeroing the band first leaves the bits that no tile writes, such as each row's padding, at
  // zero instead of holding the band before.
  if (!whole_bytes)
    std::memset(cache, 0, std::size_t(rows) * row_bytes_);
  // 64 bits, as a width near 2^32 plus a tile would wrap.
  for (std::uint64_t x = 0; x < src_.width; x += src_.tile_width) {
    if (auto problem = piece_problem(tif_, top, std::uint32_t(x), plane)) {
      error_ = *problem;
      return false;
    }
    const std::size_t before = messages_.count();
    if (TIFFReadTile(tif_, tile_.data(), std::uint32_t(x), top, 0, plane) <
            0 ||
        messages_.count() != before) {
      fail(y, before);
      return false;
    }
    // The last tile column is clipped to the image: with a width of 1000 and tiles 256 wide, the
    // tile at x = 768 gives 232 pixels.
    const std::uint64_t pixels =
        std::min<std::uint64_t>(src_.tile_width, src_.width - x);
    place_tile_rows(tile_.data(), tile_row_bytes_, rows, cache, row_bytes_,
                    x * pixel_bits_, pixels * pixel_bits_, !whole_bytes);
  }
  cached_[plane] = tile_row;
  return true;
}

std::optional<std::string> SampleRows::piece_problem(TIFF *tif,
                                                     std::uint32_t y,
                                                     std::uint32_t x,
                                                     std::uint16_t plane) const {
  // The check applies only to JPEG pieces, and only when a file was given to read each piece's
  // markers from.
  if (!file_ || src_.compression != COMPRESSION_JPEG)
    return std::nullopt;
  // A tiled source gives the tile holding (x, y) in this plane; a stripped source gives the strip
  // holding row y.
  const std::uint32_t piece = src_.tiled ? TIFFComputeTile(tif, x, y, 0, plane)
                                         : TIFFComputeStrip(tif, y, plane);
  return whole_piece_problem(*file_, tif, piece, whole_piece_);
}

// The error text carries only the messages libtiff gave since `before`, that is, those from the
// failed read.
const std::uint8_t *SampleRows::fail(std::uint32_t y, std::size_t before) {
  error_ = "reading the full-size image at row " + std::to_string(y) + ": " +
           messages_.since(before);
  return nullptr;
}

} // namespace direct
