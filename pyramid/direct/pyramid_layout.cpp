// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/pyramid_layout.h"

#include "pyramid/engine.h"
#include "pyramid/tiff/tiff_limits.h"
#include "pyramid/tiff/tile_codec.h"

namespace direct {

using tiff_layout::Directory;
using tiff_layout::Entries;
using tiff_layout::repeated;

Directory full_size_directory(TIFF *tif, const SourceLayout &src,
                              std::uint32_t side) {
  // libjpeg has made RGB of a YCbCr image, as tiffcp has it.
  std::uint16_t photometric = src.photometric;
  if (src.compression == COMPRESSION_JPEG && src.samples == 3)
    photometric = PHOTOMETRIC_RGB;
  const bool separate = src.planar == PLANARCONFIG_SEPARATE && src.samples > 1;
  Directory d = tiff_layout::directory_of(
      src.width, src.height, separate ? src.samples : 1,
      std::uint64_t(src.bits) * (separate ? 1 : src.samples), side);
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  d.samples = {side,          separate ? std::uint16_t(1) : src.samples,
               src.bits,      sample_format,
               photometric,   separate};
  Entries &e = d.entries;
  copy_source_tags(tif, src, e);
  e.longs(TIFFTAG_SUBFILETYPE, {0});
  e.longs(TIFFTAG_IMAGEWIDTH, {src.width});
  e.longs(TIFFTAG_IMAGELENGTH, {src.height});
  e.shorts(TIFFTAG_BITSPERSAMPLE, repeated(src.bits, src.samples));
  e.shorts(TIFFTAG_SAMPLESPERPIXEL, {src.samples});
  e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
  e.shorts(TIFFTAG_PHOTOMETRIC, {photometric});
  e.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
  e.shorts(TIFFTAG_ORIENTATION, {src.orientation});
  e.shorts(TIFFTAG_PLANARCONFIG,
           {separate ? std::uint16_t(PLANARCONFIG_SEPARATE)
                     : std::uint16_t(PLANARCONFIG_CONTIG)});
  return d;
}

Directory level_directory(ImageSize size, std::uint16_t orientation,
                          std::uint32_t side) {
  Directory d = tiff_layout::directory_of(size.width, size.height, 1, 24, side);
  d.samples = {side, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, false};
  Entries &e = d.entries;
  e.longs(TIFFTAG_SUBFILETYPE, {FILETYPE_REDUCEDIMAGE});
  e.longs(TIFFTAG_IMAGEWIDTH, {size.width});
  e.longs(TIFFTAG_IMAGELENGTH, {size.height});
  e.shorts(TIFFTAG_BITSPERSAMPLE, {8, 8, 8});
  e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
  e.shorts(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_RGB});
  e.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
  e.shorts(TIFFTAG_ORIENTATION, {orientation});
  e.shorts(TIFFTAG_SAMPLESPERPIXEL, {3});
  e.shorts(TIFFTAG_PLANARCONFIG, {PLANARCONFIG_CONTIG});
  e.shorts(TIFFTAG_SAMPLEFORMAT, {1, 1, 1});
  return d;
}

// Whether the source's tiles are already what directory 0 would hold in
// `form`: the same side, compression, predictor and samples (for JPEG,
// YCbCr 2 x 2 or grey, as this engine would write it). The raw tiles are
// then copied, without a second loss.
bool stored_tiles_fit(TIFF *tif, const SourceLayout &src,
                      const PyramidForm &form, const TileSamples &samples) {
  if (form.compression == Compression::none || !src.tiled ||
      src.tile_width != form.tile_side || src.tile_height != form.tile_side ||
      src.compression != compression_tag(form.compression) ||
      (src.planar == PLANARCONFIG_SEPARATE && src.samples > 1))
    return false;
  std::uint16_t predictor = PREDICTOR_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  if (form.compression == Compression::jpeg) {
    std::uint16_t h = 0, v = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    return src.bits == 8 &&
           ((src.samples == 3 && src.photometric == PHOTOMETRIC_YCBCR &&
             h == 2 && v == 2) ||
            (src.samples == 1 && (src.photometric == PHOTOMETRIC_MINISBLACK ||
                                  src.photometric == PHOTOMETRIC_MINISWHITE)));
  }
  if (form.compression == Compression::webp)
    return src.bits == 8 && (src.samples == 3 || src.samples == 4);
  return predictor == predictor_for(form, samples);
}

// Directory 0 as the source stores its tiles: its codec's own tags.
void take_stored_form(TIFF *tif, const SourceLayout &src, Directory &d) {
  Entries &e = d.entries;
  d.stored_tiles = true;
  e.shorts(TIFFTAG_COMPRESSION, {src.compression});
  e.shorts(TIFFTAG_PHOTOMETRIC, {src.photometric});
  std::uint16_t predictor = PREDICTOR_NONE;
  if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) &&
      predictor != PREDICTOR_NONE)
    e.shorts(TIFFTAG_PREDICTOR, {predictor});
  std::uint32_t count = 0;
  void *tables = nullptr;
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && count > 0)
    e.bytes(TIFFTAG_JPEGTABLES, tiff_layout::type_undefined, tables, count);
  if (src.photometric == PHOTOMETRIC_YCBCR) {
    float *reference = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference);
    if (reference)
      e.rationals(TIFFTAG_REFERENCEBLACKWHITE,
                  std::vector<double>(reference, reference + 6));
    e.shorts(TIFFTAG_YCBCRSUBSAMPLING, {2, 2});
  }
}

std::optional<std::string> lay_out_pyramid(TIFF *tif, const SourceLayout &src,
                                           std::uint32_t bytes_per_pixel,
                                           int levels, const PyramidForm &form,
                                           PyramidLayout &out) {
  const ImageSize size{src.width, src.height};
  const std::uint32_t side = form.tile_side;
  out.directories = {full_size_directory(tif, src, side)};
  for (int level = 1; level <= levels; ++level)
    out.directories.push_back(
        level_directory(level_size(size, level), src.orientation, side));
  for (std::size_t i = 0; i < out.directories.size(); ++i) {
    Directory &d = out.directories[i];
    d.number = i;
    if (form.compression == Compression::none)
      continue;
    if (i == 0 && stored_tiles_fit(tif, src, form, d.samples)) {
      take_stored_form(tif, src, d);
      continue;
    }
    if (auto problem = codec_problem(form, d.samples))
      return i == 0 ? *problem : "making its levels: " + *problem;
    if (auto problem = add_codec_entries(form, d.samples, d.entries))
      return "making it: " + *problem;
  }
  const TiffFormat format =
      format_for(pyramid_tiff_bytes(size, bytes_per_pixel, levels));
  out.file = tiff_layout::lay_out(out.directories, format);
  // The estimate leaves room for ordinary tags; a description of megabytes
  // (OME-XML) can still take the file past what classic TIFF addresses.
  if (out.file.problem.empty() && format == TiffFormat::classic &&
      out.file.bytes > classic_tiff_limit)
    out.file = tiff_layout::lay_out(out.directories, TiffFormat::big);
  if (!out.file.problem.empty())
    return "making it: its header claims " + std::to_string(src.width) +
           " x " + std::to_string(src.height) + " pixels of " +
           std::to_string(src.samples) + " samples of " +
           std::to_string(src.bits) + " bits: " + out.file.problem;
  return std::nullopt;
}

} // namespace direct
