// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/source_memory.h"

#include "util/saturating.h"

#include <algorithm>
#include <vector>

namespace {

struct Frame {
  bool progressive = false;
  std::uint32_t width = 0, height = 0;
  struct Component {
    std::uint32_t h = 1, v = 1;
  };
  std::vector<Component> components;
};

std::uint32_t two_bytes(const std::string &b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 8 | std::uint8_t(b[at + 1]);
}

bool is_frame_marker(std::uint8_t m) {
  // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The coefficients of the frame, as libjpeg allocates them: each
// component's 8 x 8 blocks, rounded up to whole MCUs, of 64 two-byte
// coefficients.
std::uint64_t coefficient_bytes(const Frame &f) {
  using saturating::plus;
  using saturating::times;
  std::uint32_t h_max = 1, v_max = 1;
  for (const Frame::Component &c : f.components) {
    h_max = std::max(h_max, c.h);
    v_max = std::max(v_max, c.v);
  }
  const auto blocks = [](std::uint64_t pixels, std::uint32_t factor,
                         std::uint32_t max) {
    const std::uint64_t samples = (pixels * factor + max - 1) / max;
    const std::uint64_t b = (samples + 7) / 8;
    return (b + factor - 1) / factor * factor;
  };
  std::uint64_t bytes = 0;
  for (const Frame::Component &c : f.components)
    bytes = plus(bytes, times(times(blocks(f.width, c.h, h_max),
                                    blocks(f.height, c.v, v_max)),
                              128));
  return bytes;
}

} // namespace

std::uint64_t jpeg_whole_piece_bytes(const SourceFile &file, TIFF *tif,
                                     std::uint32_t piece) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG)
    return 0;
  std::uint64_t at = TIFFGetStrileOffset(tif, piece);
  const std::uint64_t end =
      saturating::plus(at, TIFFGetStrileByteCount(tif, piece));
  // The rows a frame of no height (given later, by a DNL marker) has.
  std::uint32_t rows = 0;
  if (TIFFIsTiled(tif))
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
  else
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  // The markers before the first scan are mostly in a piece's first bytes,
  // read once; past them, as each is needed.
  const std::uint64_t first = at;
  const std::string start = file.bytes_at(first, 4096);
  const auto bytes_at = [&](std::uint64_t from, std::size_t n) {
    if (from - first + n <= start.size())
      return start.substr(std::size_t(from - first), n);
    return file.bytes_at(from, n);
  };
  Frame frame;
  bool framed = false;
  // Marker by marker up to the first scan; a piece of thousands of
  // segments before it is not one libjpeg is asked to decode here.
  for (int segment = 0; segment < 1000 && at + 4 <= end; ++segment) {
    const std::string marker = bytes_at(at, 4);
    if (marker.size() < 4 || std::uint8_t(marker[0]) != 0xFF)
      return 0;
    const std::uint8_t m = std::uint8_t(marker[1]);
    if (m == 0xD8 || m == 0xFF || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      at += m == 0xFF ? 1 : 2; // a fill byte, or a marker of no length
      continue;
    }
    const std::uint32_t length = two_bytes(marker, 2);
    if (length < 2)
      return 0;
    if (is_frame_marker(m)) {
      const std::string f = bytes_at(at + 4, std::min(length - 2, 1024u));
      if (f.size() < 6)
        return 0;
      frame.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
      frame.height = two_bytes(f, 1);
      frame.width = two_bytes(f, 3);
      if (frame.height == 0)
        frame.height = rows;
      const std::size_t count = std::uint8_t(f[5]);
      for (std::size_t c = 0; c < count && 6 + 3 * c + 1 < f.size(); ++c) {
        const std::uint8_t factors = std::uint8_t(f[6 + 3 * c + 1]);
        const std::uint32_t h = factors >> 4, v = factors & 15u;
        frame.components.push_back({std::max(1u, h), std::max(1u, v)});
      }
      framed = true;
    } else if (m == 0xDA) {
      const std::string scan = bytes_at(at + 4, 1);
      if (!framed || scan.empty())
        return 0;
      const std::size_t in_scan = std::uint8_t(scan[0]);
      if (!frame.progressive && in_scan >= frame.components.size())
        return 0;
      return coefficient_bytes(frame);
    }
    at += 2 + length;
  }
  return 0;
}

namespace {

// The number of `bytes` bytes at `at`, least significant first when
// `little`.
std::uint64_t number_at(const std::string &b, std::size_t at,
                        std::size_t bytes, bool little) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::size_t byte = little ? at + bytes - 1 - i : at + i;
    value = value << 8 | std::uint8_t(b[byte]);
  }
  return value;
}

std::uint64_t type_bytes(std::uint64_t type) {
  switch (type) {
  case 3:  // SHORT
  case 8:  // SSHORT
    return 2;
  case 4:  // LONG
  case 9:  // SLONG
  case 11: // FLOAT
  case 13: // IFD
    return 4;
  case 5:  // RATIONAL
  case 10: // SRATIONAL
  case 12: // DOUBLE
  case 16: // LONG8
  case 17: // SLONG8
  case 18: // IFD8
    return 8;
  default: // BYTE, ASCII, SBYTE, UNDEFINED, and types unknown
    return 1;
  }
}

bool strile_table(std::uint64_t tag) {
  return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS ||
         tag == TIFFTAG_TILEOFFSETS || tag == TIFFTAG_TILEBYTECOUNTS;
}

} // namespace

std::uint64_t directory_value_bytes(const SourceFile &file, TIFF *tif) {
  const bool big = TIFFIsBigTIFF(tif);
  // libtiff tells the file's byte order against the machine's.
  const std::uint16_t one = 1;
  const bool little_host = *reinterpret_cast<const std::uint8_t *>(&one) == 1;
  const bool little_file = little_host != bool(TIFFIsByteSwapped(tif));
  const std::uint64_t at = TIFFCurrentDirOffset(tif);
  const std::size_t count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12;
  const std::string head = file.bytes_at(at, count_bytes);
  if (head.size() < count_bytes)
    return 0;
  const std::uint64_t entries =
      std::min<std::uint64_t>(number_at(head, 0, count_bytes, little_file),
                              big ? 1u << 20 : 65535u);
  const std::string table =
      file.bytes_at(at + count_bytes, std::size_t(entries * entry_bytes));
  std::uint64_t bytes = 0;
  for (std::size_t e = 0; (e + 1) * entry_bytes <= table.size(); ++e) {
    const std::size_t from = e * entry_bytes;
    const std::uint64_t tag = number_at(table, from, 2, little_file);
    const std::uint64_t type = number_at(table, from + 2, 2, little_file);
    const std::uint64_t count =
        number_at(table, from + 4, big ? 8 : 4, little_file);
    if (!strile_table(tag))
      bytes = saturating::plus(bytes, saturating::times(count, type_bytes(type)));
  }
  return bytes;
}
