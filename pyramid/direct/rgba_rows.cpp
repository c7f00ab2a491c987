// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/rgba_rows.h"

#include "util/saturating.h"

#include <algorithm>

namespace direct {

namespace {

// Each refusal begins with the step that asked for the read, followed by the reason libtiff wrote
// into `emsg`.
std::string refused(const std::string &step, const char *emsg) {
  return step + ": libtiff's RGBA read cannot take it: " + std::string(emsg);
}

} // namespace

// Whole strips or tiles at a time where they are small enough, so no piece
// of the file is decoded twice; an even count, so that the two rows of a
// level row come in one piece, and for subsampled YCbCr a multiple of 4, as
// the read takes the rows of a block of pixels only from the block's top.
std::uint32_t RgbaRows::chunk_rows(const SourceLayout &src) {
  // A YCbCr block may be 4 rows high; otherwise 2 rows are enough to pair rows for a level row.
  const std::uint64_t unit = src.rgba_read ? 4 : 2;
  std::uint64_t rows = src.tiled ? src.tile_height : src.rows_per_strip;
  // The count is raised to at least one unit and capped at the image height, then doubled until it
  // divides by the unit. For example, strips of 3 rows with a unit of 4 give 6, then 12; doubling
  // twice always reaches a multiple of 4.
  rows = std::max(unit, std::min<std::uint64_t>(rows, src.height));
  while (rows % unit != 0)
    rows *= 2;
  // The raster is capped at 64 MiB. For example, at width 100000 a row takes 400000 bytes; 256
  // rows exceed the cap, so rows become 67108864 / 400000 = 167, rounded down to 166 for a unit of
  // 2. A row wider than the budget still gets one unit.
  const std::uint64_t budget = std::uint64_t(64) << 20;
  const std::uint64_t row_bytes = std::uint64_t(src.width) * 4;
  if (saturating::times(rows, row_bytes) > budget)
    rows = std::max(unit, budget / row_bytes / unit * unit);
  return std::uint32_t(rows);
}

std::uint64_t RgbaRows::memory_bytes(TIFF *tif, const SourceLayout &src,
                                     std::uint64_t raw_bytes) {
  using saturating::plus;
  using saturating::times;
  // This is the decoded size of one tile or strip, the buffer libtiff fills while reading.
  const std::uint64_t piece = std::uint64_t(
      src.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
  // The total is the raster words of one chunk (4 bytes per pixel), plus one decoded piece, plus
  // the largest stored piece.
  return plus(times(times(chunk_rows(src), src.width), 4),
              plus(piece, raw_bytes));
}

std::optional<std::string> RgbaRows::open() {
  tif_ = file_.tiff(messages_, "m");
  if (!tif_)
    return step_ + ": cannot open: " + messages_.since(0);
  // The new handle must show the same layout as the first one did; any difference means the file
  // was rewritten in between.
  SourceLayout again;
  if (read_source_layout(tif_.get(), again) || again != src_)
    return step_ + ": " + changed_while_read;
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif_.get(), emsg) ||
      !TIFFRGBAImageBegin(&image_, tif_.get(), 1, emsg))
    return refused(step_, emsg);
  // Only an image whose begin call succeeded is handed to the closer, so TIFFRGBAImageEnd never
  // runs on one that failed to begin.
  began_.reset(&image_);
  // Asking for the source's own orientation keeps the read from flipping rows, so row 0 stays the
  // first stored row.
  image_.req_orientation = src_.orientation;
  chunk_ = chunk_rows(src_);
  raster_.resize(std::size_t(chunk_) * src_.width);
  return std::nullopt;
}

// Rows are served from one loaded chunk. For example, with a chunk of 16, a request for y = 37
// loads rows 32..47 once, and later requests for 32..47 reuse them. loaded_ starts at UINT32_MAX,
// so the first call always loads.
const std::uint32_t *RgbaRows::row(std::uint32_t y) {
  const std::uint32_t start = y / chunk_ * chunk_;
  if (start != loaded_) {
    // The last chunk may be short: with a height of 40 and a start of 32, only 8 rows are read.
    const std::uint32_t rows = std::min(chunk_, src_.height - start);
    image_.row_offset = int(start);
    image_.col_offset = 0;
    // A libtiff message raised during the read counts as a failure even when the read reports
    // success.
    const std::size_t before = messages_.count();
    if (!TIFFRGBAImageGet(&image_, raster_.data(), src_.width, rows) ||
        messages_.count() != before) {
      error_ = step_ + ": cannot read the rows from " +
               std::to_string(start) + " as RGBA: " + messages_.since(before);
      return nullptr;
    }
    // loaded_ changes only on success, so a chunk that failed is read again on the next request.
    loaded_ = start;
  }
  // The pointer stays valid until a row from another chunk overwrites the raster.
  return raster_.data() + std::size_t(y - start) * src_.width;
}

// The plane is ignored because the RGBA read interleaves all samples. The R, G and B bytes are
// unpacked from each word and the alpha is dropped; line_ holds 3 bytes per pixel, so the loop
// covers the full width.
const std::uint8_t *RgbRows::row(std::uint32_t y, std::uint16_t) {
  const std::uint32_t *words = rgba_.row(y);
  if (!words)
    return nullptr;
  for (std::size_t x = 0; x < line_.size() / 3; ++x) {
    line_[3 * x] = std::uint8_t(TIFFGetR(words[x]));
    line_[3 * x + 1] = std::uint8_t(TIFFGetG(words[x]));
    line_[3 * x + 2] = std::uint8_t(TIFFGetB(words[x]));
  }
  return line_.data();
}

bool RgbaConversion::fits(const SourceLayout &src) {
  // Separate planes are accepted only in the one 8-bit RGB layout. Every other layout passes
  // unless it is LogLuv or LogL.
  if (src.planar == PLANARCONFIG_SEPARATE && src.samples > 1)
    return separate_rgb(src);
  return src.photometric != PHOTOMETRIC_LOGLUV &&
         src.photometric != PHOTOMETRIC_LOGL;
}

bool RgbaConversion::separate_rgb(const SourceLayout &src) {
  return src.planar == PLANARCONFIG_SEPARATE && src.samples == 3 &&
         src.bits == 8 && src.extra_count == 0 &&
         src.photometric == PHOTOMETRIC_RGB;
}

std::optional<std::string> RgbaConversion::begin(TIFF *tif,
                                                 const SourceLayout &src) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&image_, tif, 1, emsg))
    return refused("reading it for the levels", emsg);
  began_.reset(&image_);
  // Begin can succeed without installing the put routine that convert() calls for this planar
  // configuration, so its absence is refused here.
  if (image_.isContig ? !image_.put.contig : !image_.put.separate)
    return std::string("reading it for the levels: libtiff's RGBA read "
                       "has no conversion of its samples");
  width_ = src.width;
  // The raster holds exactly the two rows that each convert() call writes.
  raster_.resize(std::size_t(2) * width_);
  return std::nullopt;
}

const std::uint32_t *RgbaConversion::convert(std::uint8_t *two_rows) {
  // The arguments are x = 0, y = 0, a width of width_, a height of 2, and both skews 0. The source
  // rows must therefore lie back to back, and the output rows land in order. The result is
  // overwritten by the next call.
  image_.put.contig(&image_, raster_.data(), 0, 0, width_, 2, 0, 0, two_rows);
  return raster_.data();
}

const std::uint32_t *RgbaConversion::convert(std::uint8_t *red,
                                             std::uint8_t *green,
                                             std::uint8_t *blue) {
  // A null alpha plane means no extra sample is read.
  image_.put.separate(&image_, raster_.data(), 0, 0, width_, 2, 0, 0, red,
                      green, blue, nullptr);
  return raster_.data();
}

} // namespace direct
