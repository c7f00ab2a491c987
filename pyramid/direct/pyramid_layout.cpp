// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/pyramid_layout.h"

#include "pyramid/engine.h"
#include "pyramid/halving.h"
#include "pyramid/tiff/ome_xml.h"
#include "pyramid/tiff/tiff_limits.h"
#include "pyramid/tiff/tile_codec.h"

namespace direct {

using tiff_layout::Directory;
using tiff_layout::Entries;
using tiff_layout::repeated;

namespace {

bool in_separate_planes(const SourceLayout &src) {
  return src.planar == PLANARCONFIG_SEPARATE && src.samples > 1;
}

} // namespace

TileSamples full_size_samples(const SourceLayout &src, std::uint32_t side) {
  const bool separate = in_separate_planes(src);
  // RGB where libtiff converts YCbCr (read_source_layout).
  return {side,          separate ? std::uint16_t(1) : src.samples,
          src.bits,      src.sample_format,
          src.photometric, separate};
}

Directory full_size_directory(TIFF *tif, const SourceLayout &src,
                              std::uint32_t side) {
  const std::uint16_t photometric = src.photometric;
  const bool separate = in_separate_planes(src);
  Directory d = tiff_layout::directory_of(
      src.width, src.height, separate ? src.samples : 1,
      std::uint64_t(src.bits) * (separate ? 1 : src.samples), side);
  d.samples = full_size_samples(src, side);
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

LevelPixels rgb8_pixels(std::uint32_t side) {
  return {{side, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, false}, {}};
}

std::optional<std::string> samples_not_reduced(const SourceLayout &src,
                                               ReduceRule rule) {
  const PixelSamples kind{src.samples, src.bits, src.sample_format,
                          src.photometric == PHOTOMETRIC_PALETTE};
  switch (src.photometric) {
  case PHOTOMETRIC_PALETTE:
    if (kind.can_halve(rule))
      return std::nullopt;
    return std::string("palette indices");
  case PHOTOMETRIC_CIELAB:
    return std::string("CIELab samples, whose a* and b* are signed");
  case PHOTOMETRIC_LOGL:
  case PHOTOMETRIC_LOGLUV:
    return std::string("LogLuv samples");
  default:
    break;
  }
  // The levels hold their samples together, which level one puts together
  // from separate planes byte by byte.
  const bool packed_planes = in_separate_planes(src) && src.bits < 8;
  if (kind.can_halve(rule) && !packed_planes)
    return std::nullopt;
  return std::to_string(src.bits) + "-bit " +
         (src.sample_format == SAMPLEFORMAT_IEEEFP ? "floating-point "
          : src.sample_format == SAMPLEFORMAT_INT  ? "signed "
                                                   : "") +
         "samples";
}

Directory level_directory(ImageSize size, std::uint16_t orientation,
                          const LevelPixels &pixels) {
  const TileSamples &t = pixels.samples;
  Directory d = tiff_layout::directory_of(
      size.width, size.height, 1, std::uint64_t(t.samples) * t.bits, t.side);
  d.samples = t;
  d.samples.separate_planes = false;
  Entries &e = d.entries;
  e.longs(TIFFTAG_SUBFILETYPE, {FILETYPE_REDUCEDIMAGE});
  e.longs(TIFFTAG_IMAGEWIDTH, {size.width});
  e.longs(TIFFTAG_IMAGELENGTH, {size.height});
  e.shorts(TIFFTAG_BITSPERSAMPLE, repeated(t.bits, t.samples));
  e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
  e.shorts(TIFFTAG_PHOTOMETRIC, {t.photometric});
  e.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
  e.shorts(TIFFTAG_ORIENTATION, {orientation});
  e.shorts(TIFFTAG_SAMPLESPERPIXEL, {t.samples});
  e.shorts(TIFFTAG_PLANARCONFIG, {PLANARCONFIG_CONTIG});
  e.shorts(TIFFTAG_SAMPLEFORMAT, repeated(t.sample_format, t.samples));
  if (!pixels.extra.empty())
    e.shorts(TIFFTAG_EXTRASAMPLES, pixels.extra);
  return d;
}

namespace {

// The levels' samples in `form`: the source's own, stored together, when
// asked and they can be averaged, else 8-bit RGB.
TileSamples level_samples_of(const SourceLayout &src,
                             const PyramidForm &form) {
  if (form.samples == LevelSamples::rgb8 ||
      samples_not_reduced(src, form.reduce))
    return rgb8_pixels(form.tile_side).samples;
  TileSamples samples = full_size_samples(src, form.tile_side);
  samples.samples = src.samples;
  samples.separate_planes = false;
  return samples;
}

// The levels' pixels in `form` (level_samples_of), with a note when they
// are not what was asked.
LevelPixels level_pixels(TIFF *tif, const SourceLayout &src,
                         const PyramidForm &form,
                         std::vector<std::string> &notes) {
  LevelPixels pixels{level_samples_of(src, form), {}};
  if (form.samples == LevelSamples::rgb8)
    return pixels;
  if (const auto problem = samples_not_reduced(src, form.reduce)) {
    notes.push_back("its levels are 8-bit RGB: its " + *problem +
                    (form.reduce == ReduceRule::mean
                         ? std::string(" cannot be averaged")
                         : std::string(" cannot be reduced by ") +
                               reduce_name(form.reduce)) +
                    " as they stand");
    return pixels;
  }
  std::uint16_t count = 0;
  std::uint16_t *kinds = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && kinds)
    pixels.extra.assign(kinds, kinds + count);
  return pixels;
}

// Whether the levels are `pixels` as directory 0 holds them.
bool same_samples(const LevelPixels &pixels, const Directory &full) {
  const TileSamples &a = pixels.samples, &b = full.samples;
  return a.bits == b.bits && a.sample_format == b.sample_format &&
         a.photometric == b.photometric &&
         a.samples == (b.separate_planes ? full.planes : b.samples);
}

// Whether the stored bytes of the source's tiles mean in directory 0 what
// they mean in the source, so that they can be copied as they are, without
// a second loss; when they do not, its tiles are decoded and encoded again.
// Beside the codec and the tiles' size, what the decoded samples depend on:
// - the order of the bits in each byte: directory 0 has FillOrder 1;
// - the order of the bytes of a sample of 16 bits or more: directory 0's is
//   this machine's, as is the whole file's;
// - the samples themselves: directory 0 holds the source's as stored, not
//   libtiff's RGB of them (rgba_read), and JPEG's YCbCr is marked so again;
// - for LZW, deflate and zstd, the predictor, which must be the one this
//   engine uses for the samples (its differences are of whole samples, so
//   they too depend on the byte order);
// - for JPEG, the colour form as this engine writes it (YCbCr 2 x 2, or
//   grey), whose tables and reference black and white take_stored_form
//   carries; for WebP, 8-bit RGB or RGBA.
bool stored_tiles_fit(TIFF *tif, const SourceLayout &src,
                      const PyramidForm &form, const TileSamples &samples) {
  if (form.compression == Compression::none || !src.tiled ||
      src.tile_width != form.tile_side || src.tile_height != form.tile_side ||
      src.compression != compression_tag(form.compression) ||
      (src.planar == PLANARCONFIG_SEPARATE && src.samples > 1) ||
      src.rgba_read)
    return false;
  std::uint16_t fill_order = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  if (fill_order != FILLORDER_MSB2LSB)
    return false;
  // Samples of 12 bits are packed most significant bit first in any byte
  // order; libtiff swaps those of 16, 24, 32 and 64.
  if (src.bits > 8 && src.bits % 8 == 0 && TIFFIsByteSwapped(tif))
    return false;
  std::uint16_t stored = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &stored);
  if (form.compression == Compression::jpeg) {
    std::uint16_t h = 0, v = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    return src.bits == 8 &&
           ((src.samples == 3 && stored == PHOTOMETRIC_YCBCR && h == 2 &&
             v == 2) ||
            (src.samples == 1 && (stored == PHOTOMETRIC_MINISBLACK ||
                                  stored == PHOTOMETRIC_MINISWHITE)));
  }
  if (form.compression == Compression::webp)
    return src.bits == 8 && (src.samples == 3 || src.samples == 4) &&
           stored == PHOTOMETRIC_RGB;
  std::uint16_t predictor = PREDICTOR_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  return predictor == predictor_for(form, samples);
}

// Directory 0 as the source stores its tiles: its codec's own tags.
void take_stored_form(TIFF *tif, Directory &d) {
  Entries &e = d.entries;
  d.stored_tiles = true;
  std::uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  e.shorts(TIFFTAG_COMPRESSION, {compression});
  e.shorts(TIFFTAG_PHOTOMETRIC, {photometric});
  std::uint16_t predictor = PREDICTOR_NONE;
  if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) &&
      predictor != PREDICTOR_NONE)
    e.shorts(TIFFTAG_PREDICTOR, {predictor});
  std::uint32_t count = 0;
  void *tables = nullptr;
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && count > 0)
    e.bytes(TIFFTAG_JPEGTABLES, tiff_layout::type_undefined, tables, count);
  // Other codecs' YCbCr is whole, as directory 0 says already.
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
    float *reference = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference);
    if (reference)
      e.rationals(TIFFTAG_REFERENCEBLACKWHITE,
                  std::vector<double>(reference, reference + 6));
    e.shorts(TIFFTAG_YCBCRSUBSAMPLING, {2, 2});
  }
}

// The planes of a file of several as its OME-XML tells of them: their
// axes, and the top-level directories that hold them. No axes: one plane.
struct PlaneDirectories {
  const PlaneAxes *axes = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
};

// With the first plane's levels in the chain after it (LevelLayout::both),
// the others' directories follow them.
PlaneDirectories plane_directories(const PlanePlace *plane,
                                   const PyramidForm &form, int levels) {
  PlaneDirectories found;
  if (!plane || plane->planes->count() < 2)
    return found;
  found.axes = &plane->planes->axes;
  const std::uint32_t count = plane->planes->count();
  if (form.levels_in_chain() && levels > 0)
    found.runs = {{0, 1}, {std::uint32_t(levels) + 1, count - 1}};
  else
    found.runs = {{0, count}};
  return found;
}

// Directory 0's description as OME-XML of its image, which OME readers
// need to take the SubIFDs as its levels; the source's own description, if
// it is carried, goes inside it.
std::optional<std::string> describe_as_ome(TIFF *tif, const SourceLayout &src,
                                           Directory &full,
                                           std::vector<std::string> &notes,
                                           const PlaneDirectories &planes) {
  OmeImage image;
  image.width = src.width;
  image.height = src.height;
  image.samples = src.samples;
  image.bits = src.bits;
  image.sample_format = full.samples.sample_format;
  image.separate_planes = full.samples.separate_planes;
  float x = 0, y = 0;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x))
    image.pixel_width = pixel_micrometres(x, unit);
  if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y))
    image.pixel_height = pixel_micrometres(y, unit);
  image.description = carried_description(tif);
  if (planes.axes) {
    image.axes = *planes.axes;
    image.directories = planes.runs;
  }
  std::string xml;
  if (auto problem = make_ome_xml(image, xml, notes))
    return "cannot make its OME-XML: " + *problem;
  full.entries.ascii(TIFFTAG_IMAGEDESCRIPTION, xml.c_str(), xml.size());
  return std::nullopt;
}

tiff_layout::SubIfds sub_ifds_of(const PyramidForm &form,
                                 const PlanePlace *plane) {
  if (plane && plane->index > 0)
    return tiff_layout::SubIfds::only;
  switch (form.layout) {
  case LevelLayout::subifd:
    return tiff_layout::SubIfds::only;
  case LevelLayout::both:
    return tiff_layout::SubIfds::copies;
  case LevelLayout::pages:
    break;
  }
  return tiff_layout::SubIfds::none;
}

} // namespace

std::optional<std::string> codec_refusal(const SourceLayout &src,
                                         const PyramidForm &form, int levels) {
  if (auto problem =
          codec_problem(form, full_size_samples(src, form.tile_side),
                        in_separate_planes(src) ? src.samples : 1))
    return problem;
  if (levels > 0)
    if (auto problem = codec_problem(form, level_samples_of(src, form)))
      return "making its levels: " + *problem;
  return std::nullopt;
}

std::optional<std::string> form_for_source(const SourceLayout &src,
                                           int levels, PyramidForm &form,
                                           std::optional<std::string> &note) {
  const auto refusal = codec_refusal(src, form, levels);
  if (!refusal)
    return std::nullopt;
  if (form.fallback == Compression::none)
    return refusal;
  note = std::string("made lossless with ") + compression_name(form.fallback) +
         ", not " + compression_name(form.compression) + ": " + *refusal;
  form.compression = form.fallback;
  form.lossless = false;
  return std::nullopt;
}

std::optional<std::string> plan_pyramid(TIFF *tif, const SourceLayout &src,
                                        std::uint32_t bytes_per_pixel,
                                        int levels, const PyramidForm &asked,
                                        PyramidLayout &out,
                                        const PlanePlace *plane) {
  out.form = asked;
  std::optional<std::string> fell_back;
  if (auto refused = form_for_source(src, levels, out.form, fell_back))
    return refused;
  if (fell_back)
    out.notes.push_back(*fell_back);
  const PyramidForm &form = out.form;
  const ImageSize size{src.width, src.height};
  const std::uint32_t side = form.tile_side;
  out.directories.clear();
  out.directories.push_back(full_size_directory(tif, src, side));
  Directory &full = out.directories[0];
  copy_georeferencing(tif, full.entries);
  copy_profile_and_rights(tif, full.entries);
  // A plane after the first is told of by the first one's OME-XML.
  if (form.has_subifds() && (!plane || plane->index == 0))
    if (auto problem =
            describe_as_ome(tif, src, full, out.notes,
                            plane_directories(plane, form, levels)))
      return problem;
  const LevelPixels pixels = level_pixels(tif, src, form, out.notes);
  const bool kept = same_samples(pixels, full);
  if (!kept && form.has_subifds() && levels > 0)
    out.notes.push_back("its SubIFD levels are 8-bit RGB and directory 0 is "
                        "not, so OME readers may not take them as its levels");
  for (int level = 1; level <= levels; ++level) {
    Directory d = level_directory(level_size(size, level), src.orientation,
                                  pixels);
    add_halved_resolution(tif, level, d.entries);
    const std::string mark = reduction_mark(form.reduce);
    if (!mark.empty())
      d.entries.ascii(TIFFTAG_IMAGEDESCRIPTION, mark.c_str(), mark.size());
    if (kept) {
      copy_profile_and_rights(tif, d.entries);
      copy_sample_meaning(tif, src, d.entries);
    }
    out.directories.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < out.directories.size(); ++i) {
    Directory &d = out.directories[i];
    d.number = i;
    if (form.compression == Compression::none)
      continue;
    if (i == 0 && stored_tiles_fit(tif, src, form, d.samples)) {
      take_stored_form(tif, d);
      continue;
    }
    if (auto problem = add_codec_entries(form, d.samples, d.entries))
      return "making it: " + *problem;
  }
  out.sub = sub_ifds_of(form, plane);
  if (plane) {
    out.base = plane->base;
    out.format = plane->format;
    out.plan = tiff_layout::plan_file(out.directories, out.format, out.sub,
                                      out.base);
    if (out.plan.problem.empty() && out.format == TiffFormat::classic &&
        out.plan.bytes > classic_tiff_limit)
      out.plan.problem = "its planes take the file past what classic TIFF "
                         "addresses (4 GiB)";
  } else {
    out.format = format_for(pyramid_tiff_bytes(size, bytes_per_pixel, levels));
    out.plan = tiff_layout::plan_file(out.directories, out.format, out.sub);
  }
  // The estimate leaves room for ordinary tags; a description of megabytes
  // (OME-XML) can still take the file past what classic TIFF addresses.
  if (!plane && out.plan.problem.empty() &&
      out.format == TiffFormat::classic && out.plan.bytes > classic_tiff_limit) {
    out.format = TiffFormat::big;
    out.plan = tiff_layout::plan_file(out.directories, out.format, out.sub);
  }
  if (!out.plan.problem.empty())
    return "making it: its header claims " + std::to_string(src.width) +
           " x " + std::to_string(src.height) + " pixels of " +
           std::to_string(src.samples) + " samples of " +
           std::to_string(src.bits) + " bits: " + out.plan.problem;
  return std::nullopt;
}

void make_head(PyramidLayout &layout) {
  layout.file = tiff_layout::lay_out(layout.directories, layout.format,
                                     layout.sub, layout.base);
}

std::optional<std::string> lay_out_pyramid(TIFF *tif, const SourceLayout &src,
                                           std::uint32_t bytes_per_pixel,
                                           int levels, const PyramidForm &form,
                                           PyramidLayout &out) {
  if (auto problem =
          plan_pyramid(tif, src, bytes_per_pixel, levels, form, out))
    return problem;
  make_head(out);
  return std::nullopt;
}

} // namespace direct
