// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/file_kind.h"

#include "pyramid/tiff/ome_xml.h"

#include "pyramid/tiff/source_file.h"

#include <algorithm>
#include <vector>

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

} // namespace

bool begins_as_tiff(const std::string &head) {
  if (head.size() < 4)
    return false;
  const std::string start = head.substr(0, 4);
  // Classic TIFF (42) and BigTIFF (43), little- and big-endian, and the
  // Microsoft Document Imaging variant libtiff also reads.
  return start == bytes("II*\0", 4) || start == bytes("MM\0*", 4) ||
         start == bytes("II+\0", 4) || start == bytes("MM\0+", 4) ||
         start == bytes("EP*\0", 4);
}

namespace {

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
  if (begins_as_tiff(head))
    return std::nullopt;
  return "not a TIFF file: " + what_it_looks_like(head);
}

namespace {

// The size of directory 0 of a pyramid of several planes (--planes all),
// which holds OME-XML; each of its top-level directories not marked
// reduced-resolution is a plane of that size.
struct PlaneSize {
  std::uint32_t width = 0, height = 0;
};

std::optional<PlaneSize> plane_size(TIFF *tif) {
  char *text = nullptr;
  PlaneSize size;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) || !text ||
      !is_ome_xml(text) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &size.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &size.height))
    return std::nullopt;
  return size;
}

// Whether the current directory is a plane of `planes`.
bool is_plane(TIFF *tif, const std::optional<PlaneSize> &planes) {
  std::uint32_t width = 0, height = 0;
  return planes && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
         TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) &&
         width == planes->width && height == planes->height;
}

// Why the current directory, the `which` of the file, is not a level of a
// pyramid; `first` for directory 0, which is the full-size image, and for
// a plane of a pyramid of several (`planes`, the size of each).
std::optional<std::string>
not_a_level(TIFF *tif, const std::string &which, bool first,
            const std::optional<PlaneSize> &planes = std::nullopt) {
  if (!TIFFIsTiled(tif))
    return first ? std::string("a TIFF in strips")
                 : "a TIFF whose " + which + " is in strips";
  std::uint32_t type = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &type);
  if (!first && !(type & FILETYPE_REDUCEDIMAGE) && !is_plane(tif, planes))
    return "a TIFF of several images: its " + which +
           " is not a reduced-resolution level";
  return std::nullopt;
}

// The SubIFDs of the current directory.
std::vector<std::uint64_t> sub_ifds(TIFF *tif) {
  std::uint16_t count = 0;
  std::uint64_t *offsets = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) || !offsets)
    return {};
  return std::vector<std::uint64_t>(offsets, offsets + count);
}

} // namespace

std::optional<std::string> not_a_pyramid(const std::string &path) {
  std::string error;
  const std::shared_ptr<const SourceFile> file = SourceFile::open(path, error);
  if (!file)
    return error;
  if (auto problem = file_kind_problem(file->head(file_kind_head_bytes)))
    return problem;
  LibtiffMessages messages(path);
  TiffHandle tif = file->tiff(messages);
  if (!tif)
    return "a TIFF file that cannot be read: " + messages.since(0);
  std::vector<std::uint64_t> levels_below;
  int directory = 0;
  const std::optional<PlaneSize> planes = plane_size(tif.get());
  do {
    if (auto problem =
            not_a_level(tif.get(), "directory " + std::to_string(directory),
                        directory == 0, planes))
      return problem;
    const std::vector<std::uint64_t> subs = sub_ifds(tif.get());
    levels_below.insert(levels_below.end(), subs.begin(), subs.end());
    ++directory;
  } while (TIFFReadDirectory(tif.get()));
  // A directory that cannot be read ends the chain as its end would.
  if (messages.count() > 0)
    return "a TIFF file that cannot be read whole: " + messages.since(0);
  for (std::size_t i = 0; i < levels_below.size(); ++i) {
    const std::string which = "SubIFD " + std::to_string(i + 1);
    if (!TIFFSetSubDirectory(tif.get(), levels_below[i]))
      return "a TIFF file whose " + which + " cannot be read";
    if (auto problem = not_a_level(tif.get(), which, false))
      return problem;
  }
  return std::nullopt;
}
