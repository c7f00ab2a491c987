// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tiff_file.h"

#include "pyramid/tiff/file_kind.h"
#include "pyramid/tiff/libtiff_io.h"

#include <sys/stat.h>

ImageProbe probe_image(const std::string &path) {
  std::string error;
  const std::shared_ptr<const SourceFile> file = SourceFile::open(path, error);
  if (!file)
    return {std::nullopt, error};
  if (auto problem = file_kind_problem(file->head(file_kind_head_bytes)))
    return {std::nullopt, *problem};
  LibtiffMessages messages(path);
  TiffHandle tif = file->tiff(messages);
  ImageInfo info;
  std::uint16_t samples = 0, bits = 0;
  if (!tif)
    return {std::nullopt, "cannot be read: " + messages.since(0)};
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &info.size.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &info.size.height))
    return {std::nullopt, "cannot be read: it gives no image size"};
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  info.bytes_per_pixel = (std::uint32_t(samples) * bits + 7) / 8;
  std::uint16_t orientation = ORIENTATION_TOPLEFT,
                fill_order = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_FILLORDER, &fill_order);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SUBFILETYPE, &info.subfile_type);
  info.orientation = orientation;
  info.fill_order = fill_order;
  info.single_page = TIFFLastDirectory(tif.get()) != 0;
  info.warned = messages.warnings() > 0;
  return {info, "", file};
}

namespace {

std::string size_text(ImageSize size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// Why the current directory is not a level of `expected` pixels.
std::optional<std::string> level_problem(TIFF *tif, ImageSize expected,
                                         std::uint64_t file_size,
                                         const PyramidForm &form) {
  ImageSize size;
  std::uint32_t tile_width = 0, tile_length = 0;
  std::uint16_t compression = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &size.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &size.height);
  if (size.width != expected.width || size.height != expected.height)
    return "is " + size_text(size) + " pixels, not " + size_text(expected);
  if (!TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width) ||
      !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length) ||
      tile_width != form.tile_side || tile_length != form.tile_side)
    return "is not in " + std::to_string(form.tile_side) + " x " +
           std::to_string(form.tile_side) + " tiles";
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != compression_tag(form.compression))
    return form.compression == Compression::none
               ? std::string("is compressed")
               : std::string("is not ") + compression_name(form.compression) +
                     "-compressed";
  // A compressed tile has any size but none.
  const bool compressed = form.compression != Compression::none;
  const tmsize_t tile_bytes = TIFFTileSize(tif);
  const std::uint32_t tiles = TIFFNumberOfTiles(tif);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, tile);
    const std::uint64_t bytes = TIFFGetStrileByteCount(tif, tile);
    if ((compressed ? bytes == 0 : bytes != std::uint64_t(tile_bytes)) ||
        offset > file_size || bytes > file_size - offset)
      return "has tile " + std::to_string(tile) +
             " missing or cut short (the file ends early)";
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> pyramid_problem(const std::string &path,
                                           ImageSize first, int levels,
                                           const PyramidForm &form) {
  LibtiffMessages messages(path);
  TiffHandle tif = open_for_reading(path, messages);
  if (!tif)
    return "cannot be read: " + messages.since(0);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    return std::string("cannot be read");
  const std::uint64_t file_size = std::uint64_t(status.st_size);
  ImageSize expected = first;
  for (int level = 0;; ++level) {
    if (auto problem = level_problem(tif.get(), expected, file_size, form))
      return "directory " + std::to_string(level) + " " + *problem;
    expected = {expected.width / 2, expected.height / 2};
    const bool more = TIFFReadDirectory(tif.get());
    if (level == levels)
      return more ? std::optional<std::string>("holds more than the " +
                                               std::to_string(levels + 1) +
                                               " directories it should")
                  : std::nullopt;
    if (!more)
      return "holds " + std::to_string(level + 1) + " of its " +
             std::to_string(levels + 1) + " directories";
  }
}
