// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// A TIFF file laid out before any pixel is written: its header, every
// directory with the values of its tags, and the place of every tile, for a
// file of uncompressed tiles of a fixed size written straight to their
// places.

#include "pyramid/tiff/tiff_format.h"
#include "util/saturating.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// What the tiles of one plane of a directory hold, as they are stored
// uncompressed.
struct TileSamples {
  std::uint32_t side = tile_side;
  std::uint16_t samples = 3; // in one plane
  std::uint16_t bits = 8;
  std::uint16_t sample_format = 1; // SAMPLEFORMAT_UINT, _INT, _IEEEFP
  std::uint16_t photometric = 2;   // PHOTOMETRIC_RGB
  bool separate_planes = false;

  std::uint64_t tile_bytes() const {
    return (std::uint64_t(side) * samples * bits + 7) / 8 * side;
  }
  bool operator==(const TileSamples &o) const {
    return side == o.side && samples == o.samples && bits == o.bits &&
           sample_format == o.sample_format && photometric == o.photometric &&
           separate_planes == o.separate_planes;
  }
};

namespace tiff_layout {

constexpr std::uint32_t side = tile_side;

// `count` copies of a value, for tags with one value per sample.
template <typename T> std::vector<T> repeated(T value, std::uint16_t count) {
  return std::vector<T>(count, value);
}

// Directory entries, gathered as typed values and laid out later.

enum FieldType : std::uint16_t {
  type_byte = 1,
  type_ascii = 2,
  type_short = 3,
  type_long = 4,
  type_rational = 5,
  type_undefined = 7,
  type_double = 12,
  type_ifd = 13,
  type_long8 = 16,
  type_ifd8 = 18,
};

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> data; // in the machine's byte order
};

// The closest fraction of 32-bit parts, by continued fractions.
std::pair<std::uint32_t, std::uint32_t> to_rational(double value);

class Entries {
public:
  template <typename T>
  void values(std::uint16_t tag, std::uint16_t type, const std::vector<T> &v) {
    Entry e{tag, type, v.size(), {}};
    e.data.resize(v.size() * sizeof(T));
    if (!v.empty())
      std::memcpy(e.data.data(), v.data(), e.data.size());
    add(std::move(e));
  }
  void shorts(std::uint16_t tag, const std::vector<std::uint16_t> &v) {
    values(tag, type_short, v);
  }
  void longs(std::uint16_t tag, const std::vector<std::uint32_t> &v) {
    values(tag, type_long, v);
  }
  void doubles(std::uint16_t tag, const std::vector<double> &v) {
    values(tag, type_double, v);
  }
  void rationals(std::uint16_t tag, const std::vector<double> &v) {
    std::vector<std::uint32_t> parts;
    for (double value : v) {
      const auto r = to_rational(value);
      parts.push_back(r.first);
      parts.push_back(r.second);
    }
    Entry e{tag, type_rational, v.size(), {}};
    e.data.resize(parts.size() * 4);
    std::memcpy(e.data.data(), parts.data(), e.data.size());
    add(std::move(e));
  }
  void ascii(std::uint16_t tag, const char *text, std::size_t length) {
    Entry e{tag, type_ascii, length + 1, {}};
    // Reserved first: a push past the end would double a description of
    // megabytes.
    e.data.reserve(length + 1);
    e.data.assign(text, text + length);
    e.data.push_back(0);
    add(std::move(e));
  }
  void ascii(std::uint16_t tag, const char *text) {
    ascii(tag, text, std::strlen(text));
  }
  void bytes(std::uint16_t tag, std::uint16_t type, const void *data,
             std::size_t size) {
    typed(tag, type, data, size, 1);
  }
  // `count` values of `type`, each `size` bytes, as they are in memory.
  void typed(std::uint16_t tag, std::uint16_t type, const void *data,
             std::uint64_t count, std::size_t size) {
    Entry e{tag, type, count, {}};
    const auto *at = static_cast<const std::uint8_t *>(data);
    e.data.assign(at, at + count * size);
    add(std::move(e));
  }
  // Whether an entry of that tag is there.
  bool has(std::uint16_t tag) const {
    return std::any_of(list_.begin(), list_.end(),
                       [&](const Entry &e) { return e.tag == tag; });
  }

  // The entries, in the order they were added.
  const std::vector<Entry> &list() const { return list_; }

private:
  void add(Entry e) {
    list_.erase(std::remove_if(list_.begin(), list_.end(),
                               [&](const Entry &o) { return o.tag == e.tag; }),
                list_.end());
    list_.push_back(std::move(e));
  }
  std::vector<Entry> list_;
};

// Every size is computed without wrapping (see saturating.h): a header may
// claim a width near 2^32 and thousands of planes, and a size that wrapped
// would make a band too small for what is then written into it.
struct Directory {
  std::uint32_t width = 0, height = 0;
  std::size_t number = 0;                 // its place in the file
  std::uint32_t side = tiff_layout::side; // of the square tiles
  // What a tile of one plane holds, for encoding it.
  TileSamples samples;
  // Its tiles are the source's own, copied as they are stored.
  bool stored_tiles = false;
  std::uint16_t planes = 1;         // 1, or the samples when planar separate
  std::uint64_t tile_row_bytes = 0; // one row of one tile of one plane
  std::uint32_t across = 0, down = 0;
  Entries entries;
  std::uint64_t data_offset = 0;

  std::uint64_t tile_bytes() const {
    return saturating::times(tile_row_bytes, this->side);
  }
  std::uint64_t tiles() const {
    return saturating::times(std::uint64_t(across) * down, planes);
  }
  // All the tiles' bytes.
  std::uint64_t data_bytes() const {
    return saturating::times(tiles(), tile_bytes());
  }
  // Where band `band` (one row of tiles) of plane `plane` starts.
  std::uint64_t band_offset(std::uint32_t band, std::uint16_t plane) const {
    return data_offset +
           (std::uint64_t(plane) * down + band) * across * tile_bytes();
  }
  std::uint64_t band_bytes() const {
    return saturating::times(saturating::times(across, tile_bytes()), planes);
  }
};

// A directory of `width` x `height` pixels of `bits_per_pixel` bits in each
// of `planes` planes, in square tiles of `side`; its entries are to be
// added.
Directory directory_of(std::uint32_t width, std::uint32_t height,
                       std::uint16_t planes, std::uint64_t bits_per_pixel,
                       std::uint32_t side = tiff_layout::side);

// Where a directory's TileOffsets and TileByteCounts values stand in the
// file, for tiles whose places are known only once they are written.
struct TilePlaces {
  std::uint64_t offsets_at = 0;
  std::uint64_t counts_at = 0;
  std::size_t value_bytes = 4; // 4 in classic TIFF, 8 in BigTIFF
  // The same tables of the directory's copies (SubIFDs of the same tiles):
  // where their offsets and counts stand.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copies;
};

// Where the directories past the first stand: in the file's chain after
// it, as SubIFDs of it alone, or both (the SubIFDs copies of the chain's
// directories, pointing at the same tiles).
enum class SubIfds { none, only, copies };

struct LaidOutFile {
  // The header and every directory, with the tiles' offsets filled in: the
  // first bytes of the file, up to the first tile.
  std::vector<std::uint8_t> head;
  // Where the tiles begin: the head's end, rounded up to a page.
  std::uint64_t data_at = 0;
  // The whole file's size.
  std::uint64_t bytes = 0;
  // For each directory, in order.
  std::vector<TilePlaces> tile_places;
  // Why the file cannot be laid out (its sizes pass what 64 bits, or this
  // machine's memory addresses, hold); empty when it is, else head and bytes
  // are empty.
  std::string problem;
  // Where the head goes: 0, or for a part laid out after others (a plane
  // of a file of several), where that part begins; it then has no header.
  std::uint64_t head_at = 0;
  // Where its first directory is, and where the chain's last directory
  // holds the offset of the next (0: none), which a part after it sets to
  // its own first directory.
  std::uint64_t first_ifd_at = 0;
  std::uint64_t last_next_at = 0;
};

// The order the directories' tiles follow one another in the file, by
// their numbers. In the chain alone (pages), the smallest level's first and
// directory 0's last, as a cloud-optimized GeoTIFF has them: a reader that
// wants an overview finds it in one short read after the head, and the
// full-size tiles it may never need come at the end. With SubIFDs,
// directory 0's first, then the levels in order.
std::vector<std::size_t> data_order(std::size_t directories, SubIfds sub);

// What lay_out would make, worked out without making it: the head's bytes
// (the memory it takes) and the whole file's (up to the end of this part),
// or why it cannot be.
struct FilePlan {
  std::uint64_t head_bytes = 0;
  std::uint64_t bytes = 0;
  std::string problem;
};
FilePlan plan_file(std::vector<Directory> &directories, TiffFormat format,
                   SubIfds sub = SubIfds::none, std::uint64_t base = 0);

// Places the directories (their data_offset is set) and writes out the head
// of the file, classic TIFF or BigTIFF; or says why it cannot. With `base`
// past 0, a part of a file that begins there, after the parts before it:
// the head is of its own directories alone, without a header, and every
// offset counts from the file's start.
LaidOutFile lay_out(std::vector<Directory> &directories, TiffFormat format,
                    SubIfds sub = SubIfds::none, std::uint64_t base = 0);

} // namespace tiff_layout
