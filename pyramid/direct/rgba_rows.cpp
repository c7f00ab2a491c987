// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/rgba_rows.h"

#include "pyramid/direct/sample_rows.h"

#include <algorithm>

namespace direct {

namespace {

std::string refused(const char *emsg) {
  return "reading it for the levels: libtiff's RGBA read cannot take it: " +
         std::string(emsg);
}

} // namespace

std::optional<std::string> RgbaRows::open() {
  tif_ = file_.tiff(messages_, "m");
  if (!tif_)
    return "reading it for the levels: cannot open: " + messages_.since(0);
  SourceLayout again;
  if (read_source_layout(tif_.get(), again) || again != src_)
    return std::string("reading it for the levels: ") + changed_while_read;
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif_.get(), emsg) ||
      !TIFFRGBAImageBegin(&image_, tif_.get(), 1, emsg))
    return refused(emsg);
  began_.reset(&image_);
  image_.req_orientation = src_.orientation;
  // Whole strips or tiles at a time where they are small enough, so no
  // piece of the file is decoded twice; an even count, so that the two
  // rows of a level row come in one piece.
  std::uint32_t natural = src_.tiled ? src_.tile_height : src_.rows_per_strip;
  natural = std::max<std::uint32_t>(2, std::min(natural, src_.height));
  if (natural % 2)
    natural *= 2;
  const std::uint64_t budget = std::uint64_t(64) << 20;
  const std::uint64_t row_bytes = std::uint64_t(src_.width) * 4;
  std::uint64_t rows = natural;
  if (rows * row_bytes > budget)
    rows = std::max<std::uint64_t>(2, budget / row_bytes / 2 * 2);
  chunk_ = std::uint32_t(rows);
  raster_.resize(std::size_t(chunk_) * src_.width);
  return std::nullopt;
}

const std::uint32_t *RgbaRows::row(std::uint32_t y) {
  const std::uint32_t start = y / chunk_ * chunk_;
  if (start != loaded_) {
    const std::uint32_t rows = std::min(chunk_, src_.height - start);
    image_.row_offset = int(start);
    image_.col_offset = 0;
    const std::size_t before = messages_.count();
    if (!TIFFRGBAImageGet(&image_, raster_.data(), src_.width, rows) ||
        messages_.count() != before) {
      error_ = "reading it for the levels: cannot read the rows from " +
               std::to_string(start) + " as RGBA: " + messages_.since(before);
      return nullptr;
    }
    loaded_ = start;
  }
  return raster_.data() + std::size_t(y - start) * src_.width;
}

bool RgbaConversion::fits(const SourceLayout &src) {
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
    return refused(emsg);
  began_.reset(&image_);
  if (image_.isContig ? !image_.put.contig : !image_.put.separate)
    return std::string("reading it for the levels: libtiff's RGBA read "
                       "has no conversion of its samples");
  width_ = src.width;
  raster_.resize(std::size_t(2) * width_);
  return std::nullopt;
}

const std::uint32_t *RgbaConversion::convert(std::uint8_t *two_rows) {
  image_.put.contig(&image_, raster_.data(), 0, 0, width_, 2, 0, 0, two_rows);
  return raster_.data();
}

const std::uint32_t *RgbaConversion::convert(std::uint8_t *red,
                                             std::uint8_t *green,
                                             std::uint8_t *blue) {
  image_.put.separate(&image_, raster_.data(), 0, 0, width_, 2, 0, 0, red,
                      green, blue, nullptr);
  return raster_.data();
}

} // namespace direct
