// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The source's rows as stored, for directory 0.

#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/source_file.h"
#include "pyramid/tiff/source_tags.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace direct {

// Why a second handle on the source is refused: the file was rewritten
// since the first was opened.
extern const char *const changed_while_read;

// Directory 0's stored rows, read a band at a time, top to bottom.
class StoredRows {
public:
  virtual ~StoredRows() = default;
  // Bytes of one stored row of one plane.
  virtual std::size_t row_bytes() const = 0;
  // The band from row `top` is read next, every plane of it; no row above
  // it is asked for again.
  virtual void begin_band(std::uint32_t /*top*/) {}
  // Stored row y of `plane`; nullptr when it cannot be read.
  virtual const std::uint8_t *row(std::uint32_t y, std::uint16_t plane) = 0;
  // Whether the rows of the band begun stay where row() gave them until
  // the next band is begun (else only until the next row is asked for).
  virtual bool rows_held() const { return false; }
  // Why the row asked for last could not be read.
  virtual const std::string &error() const = 0;
};

// Puts `rows` rows of one decoded tile into image rows of `row_bytes`
// bytes, at bit `x_bits` of each row: `row_bits` bits from each tile row of
// `tile_row_bytes` bytes. Samples of fewer than 8 bits need not end on a
// byte (1-bit samples in tiles 4 pixels wide): the next tile's row then
// begins inside a byte of the image row. Such tiles are copied bit by bit
// (`bit_by_bit`, whether the tiles' rows end on a byte or not), into rows
// the caller has zeroed.
void place_tile_rows(const std::uint8_t *tile, std::size_t tile_row_bytes,
                     std::uint32_t rows, std::uint8_t *to,
                     std::size_t row_bytes, std::uint64_t x_bits,
                     std::uint64_t row_bits, bool bit_by_bit);

// Why piece `piece` of the source may not be decoded when `counted` bytes
// were counted for libjpeg's coefficients of one piece (see
// jpeg_whole_piece_bytes); none when it may.
std::optional<std::string> whole_piece_problem(const SourceFile &file,
                                               TIFF *tif, std::uint32_t piece,
                                               std::uint64_t counted);

// The stored rows of every plane, in order, whether the source is in strips
// or tiles, read on the caller's thread as they are asked for.
class SampleRows : public StoredRows {
public:
  // `whole_piece`: the bytes counted for decoding a JPEG piece whole, each
  // piece's markers read from `file`; without a file none is looked at.
  SampleRows(TIFF *tif, LibtiffMessages &messages, const SourceLayout &src,
             std::uint16_t planes, const SourceFile *file = nullptr,
             std::uint64_t whole_piece = 0);

  std::size_t row_bytes() const override { return row_bytes_; }
  const std::string &error() const override { return error_; }

  // The planes of a source in strips are read a band at a time, one after
  // the other; through one handle, each change of plane would decode its
  // strip again from the start up to the row. So each plane past the first
  // gets a handle of its own, which reads its strips in order.
  // They are opened from `file`, the source's own descriptor, and must show
  // the layout the first handle did.
  std::optional<std::string> open_planes(const SourceFile &file,
                                         std::uint16_t planes);

  const std::uint8_t *row(std::uint32_t y, std::uint16_t plane) override;

private:
  bool load(std::uint32_t tile_row, std::uint16_t plane, std::uint32_t y);
  const std::uint8_t *fail(std::uint32_t y, std::size_t before);

  // Why the piece of row `y` of `plane` may not be decoded; none when it
  // may.
  std::optional<std::string> piece_problem(TIFF *tif, std::uint32_t y,
                                           std::uint32_t x,
                                           std::uint16_t plane) const;

  TIFF *tif_;
  const SourceFile *file_;
  std::uint64_t whole_piece_;
  std::vector<TiffHandle> plane_handles_; // planes 1 and on, in strips
  LibtiffMessages &messages_;
  const SourceLayout &src_;
  std::size_t row_bytes_ = 0, tile_row_bytes_ = 0;
  std::uint64_t tile_row_bits_ = 0, pixel_bits_ = 0; // of one plane
  std::vector<std::uint8_t> line_, tile_;
  std::vector<std::vector<std::uint8_t>> cache_;
  std::vector<std::uint32_t> cached_;
  std::string error_;
};

} // namespace direct
