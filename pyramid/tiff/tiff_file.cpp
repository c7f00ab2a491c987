// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tiff_file.h"

#include "pyramid/tiff/file_kind.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/stored_samples.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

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
  // Read after the warnings are counted: they are the tools' to show.
  SourceLayout layout;
  if (!read_source_layout(tif.get(), layout))
    info.layout = layout;
  info.tags_tiffcp_leaves_out = tags_tiffcp_leaves_out(tif.get());
  return {info, "", file};
}

namespace {

std::string size_text(ImageSize size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// The most of a tile decoded to check it: a whole tile of 8-bit samples
// up to four at the largest side, the first rows of larger ones.
constexpr std::uint64_t most_checked_bytes = std::uint64_t(64) << 20;

// Why the first tile of the current directory does not decode. Tiles whose
// bytes mean something else than their tags say (bits in the other order,
// bytes of another file's byte order, a codec's stream cut) fail here, not
// in a reader; one tile a directory, so the check costs the same for any
// size of image.
std::optional<std::string> decoding_problem(TIFF *tif,
                                            LibtiffMessages &messages) {
  const std::uint64_t row = std::uint64_t(TIFFTileRowSize64(tif));
  const std::uint64_t whole = std::uint64_t(TIFFTileSize64(tif));
  if (row == 0 || whole == 0)
    return std::string("has tiles of no size");
  const std::uint64_t bytes =
      whole <= most_checked_bytes
          ? whole
          : std::max<std::uint64_t>(1, most_checked_bytes / row) * row;
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(bytes));
  const std::size_t before = messages.count();
  if (TIFFReadEncodedTile(tif, 0, tile.data(), tmsize_t(bytes)) < 0 ||
      messages.count() != before)
    return "has tile 0 that cannot be decoded: " + messages.since(before);
  return std::nullopt;
}

// Why the current directory is not a level of `expected` pixels.
std::optional<std::string> level_problem(TIFF *tif, ImageSize expected,
                                         std::uint64_t file_size,
                                         const PyramidForm &form,
                                         LibtiffMessages &messages) {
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
  return decoding_problem(tif, messages);
}

} // namespace

namespace {

// What a directory's samples are: photometric, samples, bits, format.
struct SampleKind {
  std::uint16_t photometric = 0, samples = 0, bits = 0, format = 0;
  bool operator==(const SampleKind &o) const {
    return photometric == o.photometric && samples == o.samples &&
           bits == o.bits && format == o.format;
  }
};

SampleKind sample_kind(TIFF *tif) {
  const StoredSamples stored = stored_samples(tif);
  SampleKind k;
  k.samples = stored.samples;
  k.bits = stored.bits;
  k.format = stored.format;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &k.photometric);
  // JPEG stores RGB as YCbCr, which libjpeg gives back as RGB.
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_JPEG && k.photometric == PHOTOMETRIC_YCBCR)
    k.photometric = PHOTOMETRIC_RGB;
  return k;
}

// The rule a level says it was made by (reduction_mark): the mean when its
// description is none of the marks, as no level of the mean is marked.
ReduceRule rule_marked(TIFF *tif) {
  char *text = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) || !text)
    return ReduceRule::mean;
  for (const ReduceRule rule :
       {ReduceRule::nearest, ReduceRule::mode, ReduceRule::min, ReduceRule::max,
        ReduceRule::median})
    if (text == reduction_mark(rule))
      return rule;
  return ReduceRule::mean;
}

// Why a level's samples are not those of `form`: 8-bit RGB, or with keep
// directory 0's own (or 8-bit RGB, for samples that cannot be averaged);
// or it was made by another rule than the form's.
std::optional<std::string> samples_problem(TIFF *tif, const SampleKind &full,
                                           const PyramidForm &form) {
  const ReduceRule rule = rule_marked(tif);
  if (rule != form.reduce)
    return std::string("is reduced by ") + reduce_name(rule) + ", not by " +
           reduce_name(form.reduce);
  const SampleKind rgb8{PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT};
  const SampleKind level = sample_kind(tif);
  if (level == rgb8 || (form.samples == LevelSamples::keep && level == full))
    return std::nullopt;
  return "holds " + std::to_string(level.samples) + " samples of " +
         std::to_string(level.bits) + " bits, not " +
         (form.samples == LevelSamples::keep ? "directory 0's" : "8-bit RGB");
}

// Where each of the current directory's tiles is.
std::vector<std::uint64_t> tile_offsets(TIFF *tif) {
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t)
    offsets.push_back(TIFFGetStrileOffset(tif, t));
  return offsets;
}

// Why directory 0's SubIFDs are not the `levels` levels, each the size of
// the one before halved, with the OME-XML that makes them an OME pyramid
// (unless it is a plane after the first, `described` by the first's);
// with `same_tiles`, each at the tiles of the level in the chain.
std::optional<std::string>
sub_ifds_problem(TIFF *tif, ImageSize first, int levels,
                 const PyramidForm &form, const SampleKind &full,
                 std::uint64_t file_size, LibtiffMessages &messages,
                 const std::vector<std::vector<std::uint64_t>> *same_tiles,
                 bool described = false) {
  char *text = nullptr;
  if (!described &&
      (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) || !text ||
       std::string(text).find("<OME") == std::string::npos))
    return std::string("directory 0 holds no OME-XML");
  std::uint16_t count = 0;
  std::uint64_t *offsets = nullptr;
  if (levels == 0)
    return TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets)
               ? std::optional<std::string>("directory 0 has SubIFDs")
               : std::nullopt;
  if (!TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) || !offsets ||
      count != levels)
    return "directory 0 has " + std::to_string(count) + " SubIFDs, not " +
           std::to_string(levels);
  const std::vector<std::uint64_t> places(offsets, offsets + count);
  ImageSize expected = first;
  for (int level = 1; level <= levels; ++level) {
    expected = {expected.width / 2, expected.height / 2};
    const std::string which = "SubIFD " + std::to_string(level);
    if (!TIFFSetSubDirectory(tif, places[std::size_t(level - 1)]))
      return which + " cannot be read";
    if (auto problem = level_problem(tif, expected, file_size, form, messages))
      return which + " " + *problem;
    if (auto problem = samples_problem(tif, full, form))
      return which + " " + *problem;
    if (same_tiles &&
        tile_offsets(tif) != (*same_tiles)[std::size_t(level - 1)])
      return which + " is not at the tiles of directory " +
             std::to_string(level);
  }
  return std::nullopt;
}

// Why the `in_chain` directories after the current one are not its levels;
// the tiles of each go into `chain_tiles`.
std::optional<std::string>
chain_problem(TIFF *tif, ImageSize first, int in_chain, const PyramidForm &form,
              const SampleKind &full, std::uint64_t file_size,
              LibtiffMessages &messages,
              std::vector<std::vector<std::uint64_t>> &chain_tiles) {
  ImageSize expected = first;
  for (int level = 1; level <= in_chain; ++level) {
    if (!TIFFReadDirectory(tif))
      return "holds " + std::to_string(level) + " of its " +
             std::to_string(in_chain + 1) + " directories";
    expected = {expected.width / 2, expected.height / 2};
    const std::string which = "directory " + std::to_string(level) + " ";
    if (auto problem = level_problem(tif, expected, file_size, form, messages))
      return which + *problem;
    if (auto problem = samples_problem(tif, full, form))
      return which + *problem;
    chain_tiles.push_back(tile_offsets(tif));
  }
  return std::nullopt;
}

// Why a file of several planes (PyramidForm::plane_count), the current
// directory the first plane's, is not each plane's pyramid in turn: a
// top-level directory of the first plane's size and samples with the
// levels as its SubIFDs, the first holding the OME-XML and with
// LevelLayout::both its levels in the chain after it.
std::optional<std::string>
planes_problem(TIFF *tif, ImageSize first, int levels, const PyramidForm &form,
               const SampleKind &full, std::uint64_t file_size,
               LibtiffMessages &messages) {
  const std::string count = std::to_string(form.plane_count);
  for (std::uint32_t plane = 0; plane < form.plane_count; ++plane) {
    const std::string which = "plane " + std::to_string(plane + 1) + " ";
    if (plane > 0 && !TIFFReadDirectory(tif))
      return "holds " + std::to_string(plane) + " of its " + count + " planes";
    const std::uint64_t at = TIFFCurrentDirOffset(tif);
    if (plane > 0) {
      if (auto problem = level_problem(tif, first, file_size, form, messages))
        return which + *problem;
      if (!(sample_kind(tif) == full))
        return which + "holds other samples than plane 1";
    }
    // The first plane's levels in the chain, when they are there too.
    const int in_chain = plane == 0 && form.levels_in_chain() ? levels : 0;
    std::vector<std::vector<std::uint64_t>> chain_tiles;
    if (auto problem = chain_problem(tif, first, in_chain, form, full,
                                     file_size, messages, chain_tiles))
      return which + *problem;
    const std::uint64_t last_in_chain = TIFFCurrentDirOffset(tif);
    if (!TIFFSetSubDirectory(tif, at))
      return which + "cannot be read again";
    if (auto problem = sub_ifds_problem(
            tif, first, levels, form, full, file_size, messages,
            in_chain > 0 ? &chain_tiles : nullptr, plane > 0))
      return which + *problem;
    // On along the chain from the plane's last directory there.
    if (!TIFFSetSubDirectory(tif, last_in_chain))
      return which + "cannot be read again";
  }
  if (TIFFReadDirectory(tif))
    return "holds more than the " + count + " planes it should";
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
  if (auto problem =
          level_problem(tif.get(), first, file_size, form, messages))
    return "directory 0 " + *problem;
  const SampleKind full = sample_kind(tif.get());
  if (form.plane_count > 1)
    return planes_problem(tif.get(), first, levels, form, full, file_size,
                          messages);
  // The levels in the file's chain, unless they are SubIFDs alone.
  const int in_chain = form.levels_in_chain() ? levels : 0;
  std::vector<std::vector<std::uint64_t>> chain_tiles;
  if (auto problem = chain_problem(tif.get(), first, in_chain, form, full,
                                   file_size, messages, chain_tiles))
    return problem;
  if (TIFFReadDirectory(tif.get()))
    return "holds more than the " + std::to_string(in_chain + 1) +
           " directories it should";
  if (!form.has_subifds())
    return std::nullopt;
  if (!TIFFSetDirectory(tif.get(), 0))
    return std::string("directory 0 cannot be read again");
  return sub_ifds_problem(tif.get(), first, levels, form, full, file_size,
                          messages,
                          form.levels_in_chain() ? &chain_tiles : nullptr);
}
