// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tiff_layout.h"

#include <cmath>
#include <tiffio.h>

namespace tiff_layout {

namespace {

void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
void put64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v) {
  std::memcpy(&b[at], &v, 8);
}

std::uint64_t align(std::uint64_t at, std::uint64_t to) {
  return (at + to - 1) / to * to;
}

// An entry as the head holds it. Its values are the directory's own, or,
// for the tile tables and the SubIFDs, worked out as they are written; so
// the head is the one copy made of them (a table of millions of tiles, a
// description of megabytes).
struct Placed {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  const Entry *entry = nullptr; // none for the values worked out
};

// Header and directories, with every tile's offset filled in; the pixel data
// follows them. Each directory's data_offset is set here; `write` false
// works out the sizes alone.
class FileLayout {
public:
  FileLayout(std::vector<Directory> &directories, TiffFormat format,
             SubIfds sub, bool write, std::uint64_t base = 0)
      : big_(format == TiffFormat::big), base_(base) {
    // The directories as they are written: each once, then, for copies,
    // the levels again, each pointing at the tiles of its original.
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < directories.size(); ++i)
      of.push_back(i);
    if (sub == SubIfds::copies)
      for (std::size_t i = 1; i < directories.size(); ++i)
        of.push_back(i);
    const std::size_t levels = directories.size() - 1;
    const bool has_sub = sub != SubIfds::none && levels > 0;
    // Which written directories are in the file's chain, and which are
    // directory 0's SubIFDs.
    std::vector<std::size_t> chain, subs;
    for (std::size_t w = 0; w < of.size(); ++w) {
      const bool in_sub = has_sub && (sub == SubIfds::only ? w > 0
                                                           : w > levels);
      (in_sub ? subs : chain).push_back(w);
    }
    // First the size of each directory with its values, which does not
    // depend on where anything is.
    // A part of the file after the first has no header of its own.
    std::uint64_t at = base > 0 ? base : big_ ? 16 : 8;
    std::vector<std::vector<Placed>> all;
    std::vector<std::uint64_t> ifd_at;
    for (std::size_t w = 0; w < of.size(); ++w) {
      all.push_back(with_tiles(directories[of[w]],
                               w == 0 && has_sub ? subs.size() : 0));
      at = align(at, 8);
      ifd_at.push_back(at);
      at = saturating::plus(at, ifd_bytes(all.back()));
    }
    head_bytes_ = at - base;
    first_ifd_at_ = ifd_at[0];
    data_at_ = align(at, 4096);
    std::uint64_t data = data_at_;
    for (std::size_t i : data_order(directories.size(), sub)) {
      directories[i].data_offset = data;
      data = saturating::plus(data, directories[i].data_bytes());
    }
    file_bytes_ = data;
    if (!write)
      return;
    // Then everything, now that the tiles have their places.
    bytes_.assign(std::size_t(at - base), 0);
    if (base == 0)
      write_header(ifd_at[0]);
    std::vector<std::uint64_t> next(of.size(), 0);
    for (const auto *list : {&chain, &subs})
      for (std::size_t k = 0; k + 1 < list->size(); ++k)
        next[(*list)[k]] = ifd_at[(*list)[k + 1]];
    // The chain's last directory ends it, until a part after this one
    // links its own first directory there.
    last_next_at_ = ifd_at[chain.back()] +
                    entry_table_bytes(all[chain.back()].size()) -
                    inline_bytes();
    std::vector<std::uint64_t> sub_at;
    for (std::size_t k : subs)
      sub_at.push_back(ifd_at[k]);
    places_.assign(directories.size(), {0, 0, inline_bytes(), {}});
    for (std::size_t w = 0; w < of.size(); ++w) {
      TilePlaces written{0, 0, inline_bytes(), {}};
      write_ifd(all[w], directories[of[w]], sub_at, ifd_at[w], next[w],
                written);
      TilePlaces &places = places_[of[w]];
      if (w < directories.size()) {
        places.offsets_at = written.offsets_at;
        places.counts_at = written.counts_at;
      } else {
        places.copies.emplace_back(written.offsets_at, written.counts_at);
      }
    }
  }

  const std::vector<TilePlaces> &tile_places() const { return places_; }
  std::uint64_t first_ifd_at() const { return first_ifd_at_; }
  std::uint64_t last_next_at() const { return last_next_at_; }

  std::vector<std::uint8_t> take_header_bytes() { return std::move(bytes_); }
  std::uint64_t head_bytes() const { return head_bytes_; }
  std::uint64_t data_at() const { return data_at_; }
  std::uint64_t file_bytes() const { return file_bytes_; }

private:
  static bool host_is_little_endian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }

  static bool worked_out(std::uint16_t tag) {
    return tag == TIFFTAG_SUBIFD || tag == TIFFTAG_TILEWIDTH ||
           tag == TIFFTAG_TILELENGTH || tag == TIFFTAG_TILEOFFSETS ||
           tag == TIFFTAG_TILEBYTECOUNTS;
  }

  // The directory's entries and those of its tiles, in ascending tag order
  // as a directory must hold them.
  std::vector<Placed> with_tiles(const Directory &d,
                                 std::size_t sub_ifds) const {
    std::vector<Placed> list;
    for (const Entry &e : d.entries.list())
      if (!worked_out(e.tag))
        list.push_back({e.tag, e.type, e.count, e.data.size(), &e});
    const std::uint64_t wide = big_ ? 8 : 4;
    if (sub_ifds > 0)
      list.push_back({TIFFTAG_SUBIFD, big_ ? type_ifd8 : type_ifd, sub_ifds,
                      sub_ifds * wide, nullptr});
    list.push_back({TIFFTAG_TILEWIDTH, type_long, 1, 4, nullptr});
    list.push_back({TIFFTAG_TILELENGTH, type_long, 1, 4, nullptr});
    const std::uint64_t n = d.tiles();
    for (const std::uint16_t tag :
         {TIFFTAG_TILEOFFSETS, TIFFTAG_TILEBYTECOUNTS})
      list.push_back({tag, big_ ? type_long8 : type_long, n,
                      saturating::times(n, wide), nullptr});
    std::stable_sort(
        list.begin(), list.end(),
        [](const Placed &a, const Placed &b) { return a.tag < b.tag; });
    return list;
  }

  std::size_t inline_bytes() const { return big_ ? 8 : 4; }

  void write_header(std::uint64_t first_ifd) {
    const char *order = host_is_little_endian() ? "II" : "MM";
    std::memcpy(&bytes_[0], order, 2);
    if (big_) {
      put16(bytes_, 2, 43);
      put16(bytes_, 4, 8);
      put16(bytes_, 6, 0);
      put64(bytes_, 8, first_ifd);
    } else {
      put16(bytes_, 2, 42);
      put32(bytes_, 4, std::uint32_t(first_ifd));
    }
  }

  // The entry count, the entries and the next directory's offset; the
  // values that do not fit in an entry follow.
  std::uint64_t entry_table_bytes(std::size_t entries) const {
    return big_ ? 8 + 20 * entries + 8 : 2 + 12 * entries + 4;
  }

  std::uint64_t ifd_bytes(const std::vector<Placed> &list) const {
    std::uint64_t bytes = entry_table_bytes(list.size());
    for (const Placed &e : list)
      if (e.bytes > inline_bytes())
        bytes = saturating::plus(align(bytes, 8), e.bytes);
    return align(bytes, 8);
  }

  void put_value(std::size_t at, std::uint64_t value) {
    if (big_)
      put64(bytes_, at, value);
    else
      put32(bytes_, at, std::uint32_t(value));
  }

  // The values of an entry at `at`: its own, or those worked out for it.
  void put_values(const Placed &e, const Directory &d,
                  const std::vector<std::uint64_t> &sub_at, std::size_t at) {
    const std::size_t wide = inline_bytes();
    if (e.entry) {
      if (e.bytes > 0)
        std::memcpy(&bytes_[at], e.entry->data.data(), std::size_t(e.bytes));
    } else if (e.tag == TIFFTAG_TILEWIDTH || e.tag == TIFFTAG_TILELENGTH) {
      put32(bytes_, at, d.side);
    } else if (e.tag == TIFFTAG_SUBIFD) {
      for (std::size_t i = 0; i < sub_at.size() && i < e.count; ++i)
        put_value(at + i * wide, sub_at[i]);
    } else {
      const bool offsets = e.tag == TIFFTAG_TILEOFFSETS;
      for (std::size_t i = 0; i < e.count; ++i)
        put_value(at + i * wide, offsets ? d.data_offset + i * d.tile_bytes()
                                         : d.tile_bytes());
    }
  }

  void write_ifd(const std::vector<Placed> &list, const Directory &d,
                 const std::vector<std::uint64_t> &sub_at, std::uint64_t at,
                 std::uint64_t next, TilePlaces &places) {
    const std::size_t entry_bytes = big_ ? 20 : 12;
    std::size_t head = std::size_t(at - base_);
    std::uint64_t extra = at + entry_table_bytes(list.size());
    if (big_)
      put64(bytes_, head, list.size());
    else
      put16(bytes_, head, std::uint16_t(list.size()));
    head += big_ ? 8 : 2;
    for (const Placed &e : list) {
      put16(bytes_, head, e.tag);
      put16(bytes_, head + 2, e.type);
      if (big_)
        put64(bytes_, head + 4, e.count);
      else
        put32(bytes_, head + 4, std::uint32_t(e.count));
      const std::size_t value_at = head + (big_ ? 12 : 8);
      std::uint64_t values_at = value_at + base_;
      if (e.bytes > inline_bytes()) {
        extra = align(extra, 8);
        values_at = extra;
        put_value(value_at, extra);
        extra += e.bytes;
      }
      put_values(e, d, sub_at, std::size_t(values_at - base_));
      if (e.tag == TIFFTAG_TILEOFFSETS)
        places.offsets_at = values_at;
      if (e.tag == TIFFTAG_TILEBYTECOUNTS)
        places.counts_at = values_at;
      head += entry_bytes;
    }
    if (big_)
      put64(bytes_, head, next);
    else
      put32(bytes_, head, std::uint32_t(next));
  }

  bool big_;
  // Where this part of the file begins: 0, or past the parts before it.
  std::uint64_t base_;
  std::uint64_t first_ifd_at_ = 0, last_next_at_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<TilePlaces> places_;
  std::uint64_t head_bytes_ = 0;
  std::uint64_t data_at_ = 0;
  std::uint64_t file_bytes_ = 0;
};

// Why the directories' sizes cannot be held: the tiles past 64 bits, or
// the tables of their offsets and byte counts, which are made in memory,
// past what memory addresses. Empty when they can.
std::string too_large(const std::vector<Directory> &directories) {
  using saturating::plus;
  using saturating::times;
  std::uint64_t data = 0, tables = 0;
  for (const Directory &d : directories) {
    data = plus(data, d.data_bytes());
    // An offset and a byte count of 8 bytes each per tile, in BigTIFF.
    tables = plus(tables, times(d.tiles(), 16));
  }
  if (data == UINT64_MAX)
    return "the file would take more than 2^64 bytes";
  if (tables >= SIZE_MAX / 2)
    return "the tables of its " + std::to_string(tables / 16) +
           " tiles would take more memory than this machine addresses";
  return {};
}

} // namespace

std::vector<std::size_t> data_order(std::size_t directories, SubIfds sub) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < directories; ++i)
    order.push_back(i);
  if (sub == SubIfds::none)
    std::reverse(order.begin(), order.end());
  return order;
}

std::pair<std::uint32_t, std::uint32_t> to_rational(double value) {
  if (!(value > 0))
    return {0, 1};
  if (value >= 4294967295.0)
    return {4294967295u, 1};
  std::uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = value;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(x);
    const std::uint64_t ai = std::uint64_t(a);
    const std::uint64_t p2 = ai * p1 + p0, q2 = ai * q1 + q0;
    if (p2 > 0xFFFFFFFFu || q2 > 0xFFFFFFFFu)
      break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    if (x - a < 1e-12 ||
        std::fabs(double(p1) / double(q1) - value) < 1e-15 * value)
      break;
    x = 1 / (x - a);
  }
  return {std::uint32_t(p1), std::uint32_t(q1)};
}

Directory directory_of(std::uint32_t width, std::uint32_t height,
                       std::uint16_t planes, std::uint64_t bits_per_pixel,
                       std::uint32_t side) {
  Directory d;
  d.side = side;
  d.width = width;
  d.height = height;
  d.planes = planes;
  // At most 2^32 bits per pixel (65535 samples of 65535 bits): no overflow.
  d.tile_row_bytes = (side * bits_per_pixel + 7) / 8;
  // In 64 bits: a width near 2^32 plus a tile would wrap.
  d.across = std::uint32_t((std::uint64_t(width) + side - 1) / side);
  d.down = std::uint32_t((std::uint64_t(height) + side - 1) / side);
  return d;
}

FilePlan plan_file(std::vector<Directory> &directories, TiffFormat format,
                   SubIfds sub, std::uint64_t base) {
  if (std::string problem = too_large(directories); !problem.empty())
    return {0, 0, problem};
  const FileLayout layout(directories, format, sub, false, base);
  if (layout.file_bytes() == UINT64_MAX)
    return {0, 0, "the file would take more than 2^64 bytes"};
  return {layout.head_bytes(), layout.file_bytes(), {}};
}

LaidOutFile lay_out(std::vector<Directory> &directories, TiffFormat format,
                    SubIfds sub, std::uint64_t base) {
  if (std::string problem = plan_file(directories, format, sub, base).problem;
      !problem.empty())
    return {{}, 0, 0, {}, problem};
  FileLayout layout(directories, format, sub, true, base);
  LaidOutFile file{layout.take_header_bytes(), layout.data_at(),
                   layout.file_bytes(), layout.tile_places(), {}};
  file.head_at = base;
  file.first_ifd_at = layout.first_ifd_at();
  file.last_next_at = layout.last_next_at();
  return file;
}

} // namespace tiff_layout
