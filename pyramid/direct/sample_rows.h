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

// The stored rows of every plane, in order, whether the source is in strips
// or tiles.
class SampleRows {
public:
  SampleRows(TIFF *tif, LibtiffMessages &messages, const SourceLayout &src,
             std::uint16_t planes);

  std::size_t row_bytes() const { return row_bytes_; }
  const std::string &error() const { return error_; }

  // The planes of a source in strips are read a band at a time, one after
  // the other; through one handle, each change of plane would decode its
  // strip again from the start up to the row. So each plane past the first
  // gets a handle of its own, which reads its strips in order.
  // They are opened from `file`, the source's own descriptor, and must show
  // the layout the first handle did.
  std::optional<std::string> open_planes(const SourceFile &file,
                                         std::uint16_t planes);

  // Stored row y of plane p; nullptr when it cannot be read.
  const std::uint8_t *row(std::uint32_t y, std::uint16_t plane);

private:
  bool load(std::uint32_t tile_row, std::uint16_t plane, std::uint32_t y);
  const std::uint8_t *fail(std::uint32_t y, std::size_t before);

  TIFF *tif_;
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
