// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// Compressing one tile at a time through libtiff's own codecs, so that
// tiles can be encoded on any thread and placed in a file laid out by us.

#include "pyramid/tiff/tiff_format.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/tiff_layout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The Predictor tag's value the form's tiles of these samples are encoded
// with (PREDICTOR_NONE for codecs without one).
std::uint16_t predictor_for(const PyramidForm &form, const TileSamples &samples);

// Why tiles of these samples cannot be stored in `form`, naming the
// option and the layout; none when they can. `planes`: how many planes a
// directory of separate planes holds, each of these samples.
std::optional<std::string> codec_problem(const PyramidForm &form,
                                         const TileSamples &samples,
                                         std::uint16_t planes = 1);

// Adds what a directory of such tiles needs for the form: Compression,
// Predictor, and for JPEG the YCbCr marks and the shared JPEGTables (found
// by encoding a blank tile). Why it cannot, or none.
std::optional<std::string> add_codec_entries(const PyramidForm &form,
                                             const TileSamples &samples,
                                             tiff_layout::Entries &entries);

struct MemoryFile;

// Encodes tiles of one kind, one at a time, the same bytes for a tile
// whichever encoder encodes it and whatever it encoded before. Each encoder
// belongs to one thread: it keeps a libtiff file in memory that takes many
// tiles, so the codec is set up once for many.
class TileEncoder {
public:
  TileEncoder(const PyramidForm &form, const TileSamples &samples);
  TileEncoder(TileEncoder &&) noexcept;
  ~TileEncoder();

  // One more encoder of the same kind, with no file of its own yet.
  TileEncoder fresh() const { return TileEncoder(form_, samples_); }
  const TileSamples &samples() const { return samples_; }

  // The most memory one encoder of these tiles holds: the codec's state
  // (zstd's, at libtiff's level, is some 17 MiB), the file in memory with
  // the tile being encoded, and a tile's copies on the way.
  static std::uint64_t memory_bytes(const PyramidForm &form,
                                    const TileSamples &samples);
  // The most bytes `raw` bytes of tiles take encoded: LZW and JPEG can
  // take more than they were on samples they cannot predict.
  static std::uint64_t encoded_bytes(const PyramidForm &form,
                                     std::uint64_t raw);

  // The tile (samples.tile_bytes() bytes, as stored uncompressed), encoded
  // into `out` as it is stored in the file; why it cannot be, or none.
  std::optional<std::string> encode(const std::uint8_t *tile,
                                    std::vector<std::uint8_t> &out);

private:
  PyramidForm form_;
  TileSamples samples_;
  std::uint32_t batch_; // tiles a file takes
  // Declared before the handle, which writes into them as it closes.
  std::unique_ptr<MemoryFile> file_;
  std::unique_ptr<LibtiffMessages> messages_;
  TiffHandle tif_;
  std::uint32_t next_ = 0;
  std::vector<std::uint8_t> copy_; // the tile handed to libtiff
};
