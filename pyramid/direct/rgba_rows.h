// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The source as libtiff's RGBA read gives it, which levels of
// samples other than 8-bit RGB and grey are made from: the same conversion
// the reducer makes of the tools' working copy.

#include "pyramid/direct/sample_rows.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/source_file.h"
#include "pyramid/tiff/source_tags.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace direct {

struct RgbaImageCloser {
  void operator()(TIFFRGBAImage *img) const { TIFFRGBAImageEnd(img); }
};

// libtiff's RGBA read of the source, in the source's own orientation (row 0
// the first stored row), a few rows at a time. Only for what RgbaConversion
// does not take (separate planes other than 8-bit RGB, LogLuv), and for
// directory 0 of a source that only this read takes apart (rgba_read): it
// opens the source again and decodes whole strips.
class RgbaRows {
public:
  // Reads through a handle of its own on `file`, which must show the
  // layout `src` that the first handle did; `step` begins each failure.
  RgbaRows(const SourceFile &file, const SourceLayout &src,
           std::string step = "reading it for the levels")
      : file_(file), messages_(file.path()), src_(src), step_(std::move(step)) {}

  // The most the read holds at once: its rows of raster words and the
  // piece libtiff decodes, whose largest stored size is `raw_bytes`.
  static std::uint64_t memory_bytes(TIFF *tif, const SourceLayout &src,
                                    std::uint64_t raw_bytes);

  std::optional<std::string> open();

  // Row y, as raster words; nullptr when it cannot be read.
  const std::uint32_t *row(std::uint32_t y);
  const std::string &error() const { return error_; }

private:
  static std::uint32_t chunk_rows(const SourceLayout &src);

  const SourceFile &file_;
  LibtiffMessages messages_;
  const SourceLayout &src_;
  const std::string step_;
  TiffHandle tif_;
  TIFFRGBAImage image_{};
  std::unique_ptr<TIFFRGBAImage, RgbaImageCloser> began_;
  std::uint32_t chunk_ = 2;
  std::uint32_t loaded_ = UINT32_MAX;
  std::vector<std::uint32_t> raster_;
  std::string error_;
};

// Directory 0's rows of a source read through libtiff's RGBA read
// (rgba_read): 8-bit RGB, the alpha the read adds left out.
class RgbRows : public StoredRows {
public:
  RgbRows(const SourceFile &file, const SourceLayout &src)
      : rgba_(file, src, "reading the full-size image"),
        line_(std::size_t(src.width) * 3) {}

  std::optional<std::string> open() { return rgba_.open(); }
  std::size_t row_bytes() const override { return line_.size(); }
  const std::uint8_t *row(std::uint32_t y, std::uint16_t plane) override;
  const std::string &error() const override { return rgba_.error(); }

private:
  RgbaRows rgba_;
  std::vector<std::uint8_t> line_;
};

// libtiff's RGBA conversion of stored rows the engine has read already: the
// conversion TIFFRGBAImageGet makes (its put routine, with the tables
// TIFFRGBAImageBegin makes of the tags), without its read, which decodes a
// whole strip and each strip again from its start for every piece. For
// contiguous samples, whose pixel rows are whole in one stored row; the
// rows come in the source's own orientation, as RgbaRows gives them.
class RgbaConversion {
public:
  // Whether the conversion can take the samples directory 0 is read as:
  // for LogLuv, TIFFRGBAImageBegin would change how the source decodes.
  static bool fits(const SourceLayout &src);

  // Planar-separate RGB of 8 bits, whose planes are plainly red, green and
  // blue: the one separate layout the tools make, to compare against.
  static bool separate_rgb(const SourceLayout &src);

  std::optional<std::string> begin(TIFF *tif, const SourceLayout &src);

  // Two stored rows, one after the other, as raster words: the upper row
  // first.
  const std::uint32_t *convert(std::uint8_t *two_rows);
  // The same of separate red, green and blue rows, two of each.
  const std::uint32_t *convert(std::uint8_t *red, std::uint8_t *green,
                               std::uint8_t *blue);

private:
  TIFFRGBAImage image_{};
  std::unique_ptr<TIFFRGBAImage, RgbaImageCloser> began_;
  std::uint32_t width_ = 0;
  std::vector<std::uint32_t> raster_;
};

} // namespace direct
