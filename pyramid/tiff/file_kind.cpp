// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/file_kind.h"

#include <algorithm>

namespace {

struct Signature {
  std::size_t at;        // where in the file it stands
  std::string bytes;     // what stands there
  const char *looks_like;
};

std::string bytes(const char *text, std::size_t size) {
  return std::string(text, size);
}

// Formats images are saved in by mistake, and a few containers.
const Signature signatures[] = {
    {0, bytes("\x89PNG\r\n\x1a\n", 8), "a PNG image"},
    {0, bytes("\xff\xd8\xff", 3), "a JPEG image"},
    {0, "GIF87a", "a GIF image"},
    {0, "GIF89a", "a GIF image"},
    {0, "BM", "a BMP image"},
    {8, "WEBP", "a WebP image"},
    {4, "ftypavif", "an AVIF image"},
    {4, "ftypheic", "a HEIF image"},
    {4, "ftypmif1", "a HEIF image"},
    {0, bytes("\0\0\0\x0cjP  \r\n\x87\n", 12), "a JPEG 2000 image"},
    {0, bytes("\xff\x4f\xff\x51", 4), "a JPEG 2000 image"},
    {0, bytes("\xff\x0a", 2), "a JPEG XL image"},
    {0, bytes("\0\0\0\x0cJXL \r\n\x87\n", 12), "a JPEG XL image"},
    {0, bytes("\x76\x2f\x31\x01", 4), "an OpenEXR image"},
    {0, "8BPS", "a Photoshop image"},
    {0, "%PDF", "a PDF document"},
    {0, bytes("PK\x03\x04", 4), "a ZIP archive"},
    {0, bytes("\x1f\x8b", 2), "a gzip file"},
};

bool is_tiff_header(const std::string &head) {
  if (head.size() < 4)
    return false;
  const std::string start = head.substr(0, 4);
  // Classic TIFF (42) and BigTIFF (43), little- and big-endian, and the
  // Microsoft Document Imaging variant libtiff also reads.
  return start == bytes("II*\0", 4) || start == bytes("MM\0*", 4) ||
         start == bytes("II+\0", 4) || start == bytes("MM\0+", 4) ||
         start == bytes("EP*\0", 4);
}

bool looks_like_text(const std::string &head) {
  return std::all_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || c == '\n' || c == '\r' || c == '\t';
  });
}

std::string what_it_looks_like(const std::string &head) {
  if (head.empty())
    return "it is empty";
  for (const Signature &s : signatures)
    if (head.size() >= s.at + s.bytes.size() &&
        head.compare(s.at, s.bytes.size(), s.bytes) == 0)
      return std::string("it looks like ") + s.looks_like;
  if (looks_like_text(head))
    return "it looks like text";
  return "it does not begin as a TIFF file does";
}

} // namespace

std::optional<std::string> file_kind_problem(const std::string &head) {
  if (is_tiff_header(head))
    return std::nullopt;
  return "not a TIFF file: " + what_it_looks_like(head);
}
