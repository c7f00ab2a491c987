// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#pragma once

// A TIFF opened for viewing: the directories that make its levels, how
// their samples are stored, and the range the samples are shown by.

#include "pyramid/tiff/source_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tiffio.h>
#include <vector>

// One level: a directory of the file, in its main chain or a SubIFD.
struct ViewLevel {
  std::uint32_t width = 0, height = 0;
  // Of its tiles; a directory in strips is read as one tile of the whole
  // image.
  std::uint32_t tile_width = 0, tile_height = 0;
  bool tiled = true;
  tdir_t directory = 0;           // in the chain, when subifd_offset is 0
  std::uint64_t subifd_offset = 0; // where the SubIFD is, or 0

  std::uint32_t across() const {
    return std::uint32_t((std::uint64_t(width) + tile_width - 1) / tile_width);
  }
  std::uint32_t down() const {
    return std::uint32_t((std::uint64_t(height) + tile_height - 1) /
                         tile_height);
  }
};

// How every level's samples are stored, and how they become colours.
struct ViewSamples {
  std::uint16_t samples = 3; // per pixel
  std::uint16_t bits = 8;    // per sample: 8, 16, 32 or 64
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_RGB; // as shown (JPEG YCbCr: RGB)
  bool separate_planes = false;
  // JPEG in YCbCr, which libtiff is asked to decode to RGB.
  bool jpeg_ycbcr = false;
  // Sample `alpha` is alpha (-1: none), premultiplied or not.
  int alpha = -1;
  bool premultiplied = false;
  // Decoded by libtiff's RGBA reader (1-, 2- and 4-bit samples, YCbCr
  // without JPEG, ...): the samples kept are then its 8-bit RGBA.
  bool rgba_reader = false;

  std::uint32_t pixel_bytes() const { return samples * (bits / 8u); }
  // The samples that carry colour, not alpha.
  int colour_samples() const { return alpha >= 0 ? alpha : samples; }
};

// The values the samples span, shown from black to white; only samples
// other than 8-bit whole numbers are mapped.
struct SampleRange {
  double low = 0, high = 255;
  bool mapped = false;
};

// The file's identity when it was opened, to tell that it was replaced or
// changed since.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp &o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified_ns == o.modified_ns;
  }
};
// The part of a path after its last '/': what messages name a file by when
// the window already names its folder.
std::string file_name_of(const std::string &path);

// The stamp of what `path` names now; none when it names nothing.
std::optional<FileStamp> stamp_of(const std::string &path);

struct ViewImage {
  // Tells its tiles from other images' in a cache they share.
  std::uint32_t id = 0;
  std::string path;
  std::shared_ptr<const SourceFile> file;
  FileStamp stamp;
  ViewSamples samples;
  // Largest first; levels[0] is the full-size image.
  std::vector<ViewLevel> levels;
  SampleRange range;
  // A palette image's colours: red, green and blue entries of 16 bits,
  // one after the other.
  std::vector<std::uint16_t> colour_map;
  // The most one allocation of libtiff's may take while it reads a tile:
  // twice the largest tile's stored bytes, from 16 MiB, so a tile that
  // claims more than it holds costs little whatever it claims.
  tmsize_t most_allocation = tmsize_t(16) << 20;
  // What was left out and why, for the status line; empty when nothing.
  std::string note;

  // "level 2 (2500 x 1250)"
  std::string level_name(std::size_t level) const;
  // The most bytes one decoded tile of a level takes in memory.
  std::uint64_t tile_bytes(std::size_t level) const;
  // Why the file no longer is what was opened ("it was replaced ...");
  // none while it is.
  std::optional<std::string> change() const;
};

struct ViewOpening {
  std::optional<ViewImage> image;
  // When there is no image: why, naming the file.
  std::string error;
};

// Opens `path` for viewing, with tiles of at most a quarter of
// `cache_bytes` each. Reads directories and a few tiles of the smallest
// level (for the range): to be called off the GUI thread.
ViewOpening open_view_image(const std::string &path,
                            std::uint64_t cache_bytes);

// A libtiff handle of one reader thread, on the levels' directories.
class LevelReader {
public:
  explicit LevelReader(const ViewImage &image);
  // Makes the level's directory current; why it cannot, or none.
  std::optional<std::string> go_to(std::size_t level);
  TIFF *tiff() const { return tif_.get(); }
  LibtiffMessages &messages() { return *messages_; }

private:
  const ViewImage &image_;
  std::unique_ptr<LibtiffMessages> messages_;
  TiffHandle tif_;
  std::optional<std::size_t> current_;
};

// One tile decoded: the samples as stored (all planes together, cropped to
// the image) and the colours shown for them.
struct DecodedTile {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> samples; // width x height x pixel_bytes()
  std::vector<std::uint8_t> rgba;    // width x height x 4, straight alpha
  std::string error;                 // why it could not be read, or empty

  std::uint64_t bytes() const {
    return samples.capacity() + rgba.capacity() + error.capacity() + 64;
  }
};

// Reads tile (tx, ty) of a level: its samples alone.
DecodedTile read_tile_samples(LevelReader &reader, const ViewImage &image,
                              std::size_t level, std::uint32_t tx,
                              std::uint32_t ty);
// The colours of a tile's samples, by the image's range.
void colour_tile(const ViewImage &image, DecodedTile &tile);
// Both: the tile as the viewer keeps it.
DecodedTile read_tile(LevelReader &reader, const ViewImage &image,
                      std::size_t level, std::uint32_t tx, std::uint32_t ty);

// Sample `c` of the stored pixel at `pixel`, as a number.
double sample_value(const ViewSamples &samples, const std::uint8_t *pixel,
                    int c);

// The samples of one pixel of a tile as text: "12 200 7", "0.25".
std::string sample_text(const ViewSamples &samples, const DecodedTile &tile,
                        std::uint32_t x, std::uint32_t y);
