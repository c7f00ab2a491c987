// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/source_tags.h"

#include "pyramid/tiff/ome_xml.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

using tiff_layout::Entries;
using tiff_layout::repeated;
using tiff_layout::type_ascii;
using tiff_layout::type_undefined;

namespace {

// Copies the source's tags of one kind into `out`, with the values libtiff
// reads.
class TagCopier {
public:
  // Keeps the source handle and the entries by pointer and by reference, so both must outlive the
  // copier; each method reads whichever directory is current on `in` at the moment it is called.
  TagCopier(TIFF *in, Entries &out) : in_(in), out_(out) {}

  // A tag the directory does not hold leaves `out` untouched; TIFFGetField's zero return is the
  // only sign of that.
  void short_value(std::uint16_t tag) {
    std::uint16_t v = 0;
    if (TIFFGetField(in_, tag, &v))
      out_.shorts(tag, {v});
  }
  // libtiff reads one value for these tags, not one a sample, so that single value is handed to
  // repeated with the sample count to give the written tag a value for each sample.
  void per_sample_short(std::uint16_t tag, std::uint16_t samples) {
    std::uint16_t v = 0;
    if (TIFFGetField(in_, tag, &v))
      out_.shorts(tag, repeated(v, samples));
  }
  // For tags libtiff returns as two separate shorts, such as PageNumber, HalftoneHints and
  // DotRange, which are written back as one entry of two values.
  void pair(std::uint16_t tag) {
    std::uint16_t a = 0, b = 0;
    if (TIFFGetField(in_, tag, &a, &b))
      out_.shorts(tag, {a, b});
  }
  // A null text is skipped as well as a missing tag; the text is libtiff's buffer and is copied
  // here, before the directory can change.
  void ascii(std::uint16_t tag) {
    char *text = nullptr;
    if (TIFFGetField(in_, tag, &text) && text)
      out_.ascii(tag, text);
  }
  // libtiff reads these rationals as a float, so the value written is a float widened to double
  // and keeps only a float's precision.
  void rational(std::uint16_t tag) {
    float f = 0;
    if (TIFFGetField(in_, tag, &f))
      out_.rationals(tag, {f});
  }
  // libtiff gives only a pointer to its array, with no count, so `count` must be the tag's fixed
  // count: 2 for WhitePoint, 6 for PrimaryChromaticities and ReferenceBlackWhite, 3 for
  // YCbCrCoefficients.
  void rationals(std::uint16_t tag, int count) {
    float *floats = nullptr;
    if (TIFFGetField(in_, tag, &floats) && floats)
      out_.rationals(tag, std::vector<double>(floats, floats + count));
  }
  // SMinSampleValue and SMaxSampleValue come back as one double and are spread over the samples as
  // the short ones are.
  void per_sample_double(std::uint16_t tag, std::uint16_t samples) {
    double d = 0;
    if (TIFFGetField(in_, tag, &d))
      out_.doubles(tag, repeated(d, samples));
  }

private:
  TIFF *in_;
  Entries &out_;
};

// InkNames is a run of zero-terminated names packed back to back, whose byte length is found by
// walking `inks` of them: with 2 inks and "cyan\0magenta\0", length is 5 + 8 = 13.
void copy_ink_names(TIFF *in, Entries &out) {
  std::uint16_t inks = 0;
  // Without an ink count the names are not copied either, as their length is measured by that
  // count.
  if (!TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &inks))
    return;
  out.shorts(TIFFTAG_NUMBEROFINKS, {inks});
  char *names = nullptr;
  if (TIFFGetField(in, TIFFTAG_INKNAMES, &names) && names) {
    std::size_t length = 0;
    for (std::uint16_t i = 0; i < inks; ++i)
      length += std::strlen(names + length) + 1;
    // Written through bytes rather than ascii so the length, with each name's own terminator
    // inside it, stays exactly as measured.
    out.bytes(TIFFTAG_INKNAMES, type_ascii, names, length);
  }
}

// The map holds three tables of 2^bits entries each, red, then green, then blue: at 8 bits n is
// 256 and the entry has 768 shorts; past 16 bits nothing is copied.
void copy_colour_map(TIFF *in, const SourceLayout &src, Entries &out) {
  if (src.bits > 16)
    return;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  // Green and blue are taken to be there whenever red is.
  if (!TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue) || !red)
    return;
  const std::size_t n = std::size_t(1) << src.bits;
  std::vector<std::uint16_t> all(red, red + n);
  all.insert(all.end(), green, green + n);
  all.insert(all.end(), blue, blue + n);
  out.shorts(TIFFTAG_COLORMAP, all);
}

// Skipped past 4 samples or 16 bits; otherwise one curve of 2^bits entries, or three when there is
// more than one colour sample.
void copy_transfer_function(TIFF *in, const SourceLayout &src, Entries &out) {
  if (src.samples > 4 || src.bits > 16)
    return;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &red, &green, &blue) || !red)
    return;
  const std::size_t n = std::size_t(1) << src.bits;
  std::vector<std::uint16_t> all(red, red + n);
  // Colour samples are the samples less the extra ones: grey with alpha (2 samples, 1 extra) keeps
  // one curve of 256 at 8 bits, RGB (3, 0) all three, 768 shorts.
  if (src.samples - src.extra_count > 1 && green && blue) {
    all.insert(all.end(), green, green + n);
    all.insert(all.end(), blue, blue + n);
  }
  out.shorts(TIFFTAG_TRANSFERFUNCTION, all);
}

} // namespace

// The colorimetry is copied before the photometric check, as it tells of the RGB the samples stand
// for even when libtiff's read has turned them into RGB.
void copy_sample_meaning(TIFF *in, const SourceLayout &src, Entries &out) {
  TagCopier copy(in, out);
  copy.rationals(TIFFTAG_WHITEPOINT, 2);
  copy.rationals(TIFFTAG_PRIMARYCHROMATICITIES, 6);
  copy_transfer_function(in, src, out);
  // What tells of the samples as stored does not hold for libtiff's RGB of
  // them.
  std::uint16_t stored = 0;
  // A missing photometric leaves `stored` at 0, which differs from any photometric
  // read_source_layout accepted.
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &stored);
  // They differ when read_source_layout turned YCbCr into RGB, for JPEG or for subsampling: then
  // the range, inks, colour map, reference black and white and YCbCr tags are all left out.
  if (stored != src.photometric)
    return;
  const std::uint16_t spp = src.samples;
  copy.per_sample_short(TIFFTAG_MINSAMPLEVALUE, spp);
  copy.per_sample_short(TIFFTAG_MAXSAMPLEVALUE, spp);
  copy.per_sample_double(TIFFTAG_SMINSAMPLEVALUE, spp);
  copy.per_sample_double(TIFFTAG_SMAXSAMPLEVALUE, spp);
  copy.short_value(TIFFTAG_INKSET);
  copy_ink_names(in, out);
  copy.rationals(TIFFTAG_REFERENCEBLACKWHITE, 6);
  copy_colour_map(in, src, out);
  if (src.photometric == PHOTOMETRIC_YCBCR) {
    copy.rationals(TIFFTAG_YCBCRCOEFFICIENTS, 3);
    copy.short_value(TIFFTAG_YCBCRPOSITIONING);
    // Unsaid, it would be 2 x 2.
    out.shorts(TIFFTAG_YCBCRSUBSAMPLING, {1, 1});
  }
}

// The tags tiffcp carries from the source, with the values libtiff reads.
// The size, sample layout, compression, tiling and the subfile type are the
// pyramid's own and set by the caller.
void copy_source_tags(TIFF *in, const SourceLayout &src, Entries &out) {
  // Each copier call reads the current directory of `in`, so the caller must have the source's
  // first directory current.
  TagCopier copy(in, out);
  copy.short_value(TIFFTAG_THRESHHOLDING);
  copy.ascii(TIFFTAG_DOCUMENTNAME);
  // Goes through carried_description, which drops a description of another file's structure; the
  // size is passed so the whole string is written.
  if (const auto description = carried_description(in))
    out.ascii(TIFFTAG_IMAGEDESCRIPTION, description->c_str(),
              description->size());
  copy.ascii(TIFFTAG_MAKE);
  copy.ascii(TIFFTAG_MODEL);
  copy.rational(TIFFTAG_XRESOLUTION);
  copy.rational(TIFFTAG_YRESOLUTION);
  copy.ascii(TIFFTAG_PAGENAME);
  copy.rational(TIFFTAG_XPOSITION);
  copy.rational(TIFFTAG_YPOSITION);
  copy.short_value(TIFFTAG_RESOLUTIONUNIT);
  copy.ascii(TIFFTAG_SOFTWARE);
  copy.ascii(TIFFTAG_DATETIME);
  copy.ascii(TIFFTAG_ARTIST);
  copy.ascii(TIFFTAG_HOSTCOMPUTER);
  copy.pair(TIFFTAG_HALFTONEHINTS);
  copy.pair(TIFFTAG_DOTRANGE);
  copy.ascii(TIFFTAG_TARGETPRINTER);
  // With rgba_read, directory 0 holds 8-bit unsigned RGB, which the source's sample format would
  // not describe, so no SampleFormat is copied.
  if (!src.rgba_read)
    copy.per_sample_short(TIFFTAG_SAMPLEFORMAT, src.samples);
  {
    std::uint16_t count = 0;
    std::uint16_t *types = nullptr;
    // libtiff gives the count and its array together; a zero count writes no entry.
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &count, &types) && count)
      out.shorts(TIFFTAG_EXTRASAMPLES,
                 std::vector<std::uint16_t>(types, types + count));
  }
  // Adds the colorimetry and, when the photometric is the stored one, the range, ink, colour-map
  // and YCbCr tags, all from the same directory.
  copy_sample_meaning(in, src, out);
  {
    double d = 0;
    if (TIFFGetField(in, TIFFTAG_STONITS, &d))
      out.doubles(TIFFTAG_STONITS, {d});
  }
  {
    std::uint32_t length = 0;
    void *profile = nullptr;
    // The same profile copy_profile_and_rights takes, read the same way.
    if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &length, &profile) && profile)
      out.bytes(TIFFTAG_ICCPROFILE, type_undefined, profile, length);
  }
  copy.pair(TIFFTAG_PAGENUMBER);
}

namespace {

// tifffile's description of the array it wrote, which it reads back as the
// shape of the file's series: JSON with a "shape", or its older form.
bool is_tifffile_shape(const std::string &description, std::size_t start) {
  // tifffile's older form, "shape=" right at the first non-blank character, as in "shape=(512,
  // 512, 3)".
  if (description.compare(start, 6, "shape=") == 0)
    return true;
  // Otherwise only a JSON object counts, so the text must open with a brace where it starts.
  if (description.compare(start, 1, "{") != 0)
    return false;
  // Every occurrence of the quoted word is tried, since it may also be a value: in {"name":
  // "shape", "shape": [2]} the first is followed by a comma and is passed over, the second by a
  // colon and matches.
  for (std::size_t key = description.find("\"shape\"", start);
       key != std::string::npos;
       key = description.find("\"shape\"", key + 1)) {
    // key + 7 steps past the seven characters of "shape" with its quotes; blanks between it and a
    // colon are allowed.
    const std::size_t colon = description.find_first_not_of(" \t\r\n", key + 7);
    if (colon != std::string::npos && description[colon] == ':')
      return true;
  }
  return false;
}

} // namespace

// An empty or all-blank description describes nothing; the prefixes are checked at the first
// non-blank character, OME-XML on the whole text.
bool describes_another_file(const std::string &description) {
  const std::size_t start = description.find_first_not_of(" \t\r\n");
  if (start == std::string::npos)
    return false;
  return description.compare(start, 7, "ImageJ=") == 0 ||
         description.compare(start, 7, "SCIFIO=") == 0 ||
         is_tifffile_shape(description, start) || is_ome_xml(description);
}

// Fewer than 2 directories, which includes a count of 0, gives no note; with 5 the note reads
// "holds 5 pages; pages 2 to 5 are left out: ...".
std::optional<std::string> pages_left_out(TIFF *in) {
  // Counted without reading them: the current directory stays.
  const tdir_t pages = TIFFNumberOfDirectories(in);
  if (pages < 2)
    return std::nullopt;
  const std::string which =
      pages == 2 ? "page 2 is" : "pages 2 to " + std::to_string(pages) + " are";
  return "holds " + std::to_string(pages) + " pages; " + which +
         " left out: the pyramid is made of the first page alone";
}

// The text is copied into a string before it is checked, so what is returned does not depend on
// libtiff's buffer.
std::optional<std::string> carried_description(TIFF *in) {
  char *text = nullptr;
  if (!TIFFGetField(in, TIFFTAG_IMAGEDESCRIPTION, &text) || !text)
    return std::nullopt;
  const std::string description(text);
  if (describes_another_file(description))
    return std::nullopt;
  return description;
}

namespace {

// A tag libtiff does not know (GeoTIFF's, GDAL's), as it reads any such
// tag: its values of the type stored, with their count.
void copy_unknown_tag(TIFF *in, std::uint16_t tag, Entries &out) {
  // The field libtiff registered when it read the directory, found by tag whatever its type; one
  // read without a count is skipped, as the reads below take a count and then a pointer.
  const TIFFField *field = TIFFFindField(in, tag, TIFF_ANY);
  if (!field || !TIFFFieldPassCount(field))
    return;
  std::uint32_t count = 0;
  void *data = nullptr;
  // TIFF_VARIABLE2 fields give a 32-bit count and the rest a 16-bit one, so the count variable
  // must be of the width libtiff writes.
  if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
    if (!TIFFGetField(in, tag, &count, &data))
      return;
  } else {
    std::uint16_t count16 = 0;
    if (!TIFFGetField(in, tag, &count16, &data))
      return;
    count = count16;
  }
  // A tag read without data, or with none of it, adds no entry.
  if (!data || count == 0)
    return;
  const TIFFDataType type = TIFFFieldDataType(field);
  switch (type) {
  case TIFF_ASCII: {
    const char *text = static_cast<const char *>(data);
    // Without the terminating zero, which Entries::ascii adds.
    std::size_t length = count;
    // Trailing zeros are cut, however many: a count of 6 for "WGS84" with its zero gives length 5.
    while (length > 0 && text[length - 1] == '\0')
      --length;
    out.ascii(tag, text, length);
    return;
  }
  // The last argument is the bytes of one value: 2 for SHORT, 4 for LONG, 8 for DOUBLE, 1 for BYTE
  // and UNDEFINED.
  case TIFF_SHORT:
    out.typed(tag, type, data, count, 2);
    break;
  case TIFF_LONG:
    out.typed(tag, type, data, count, 4);
    break;
  case TIFF_DOUBLE:
    out.typed(tag, type, data, count, 8);
    break;
  case TIFF_BYTE:
  case TIFF_UNDEFINED:
    out.typed(tag, type, data, count, 1);
    break;
  default:
    return; // no GeoTIFF or GDAL tag is stored otherwise
  }
}

// ModelPixelScale, ModelTiepoint, ModelTransformation, GeoKeyDirectory,
// GeoDoubleParams, GeoAsciiParams; then GDAL_METADATA, GDAL_NODATA.
constexpr std::uint16_t geotiff_tags[] = {33550, 33922, 34264,
                                          34735, 34736, 34737};
constexpr std::uint16_t gdal_tags[] = {42112, 42113};

} // namespace

// Each tag the directory lacks is skipped, so `out` gets only those present, GeoTIFF's before
// GDAL's.
void copy_georeferencing(TIFF *in, Entries &out) {
  for (const std::uint16_t tag : geotiff_tags)
    copy_unknown_tag(in, tag, out);
  for (const std::uint16_t tag : gdal_tags)
    copy_unknown_tag(in, tag, out);
}

// The tags are copied into a scratch Entries by the same functions directory 0 uses, and only
// which of them landed is asked; the messages come in the order checked.
std::vector<std::string> tags_tiffcp_leaves_out(TIFF *in) {
  // Found as the pyramid's directory 0 would get them, so that the two
  // cannot differ; the ICC profile is tiffcp's too.
  Entries carried;
  copy_georeferencing(in, carried);
  copy_profile_and_rights(in, carried);
  const auto has_any = [&carried](const std::vector<std::uint16_t> &tags) {
    return std::any_of(tags.begin(), tags.end(),
                       [&carried](std::uint16_t tag) { return carried.has(tag); });
  };
  std::vector<std::string> found;
  if (has_any({std::begin(geotiff_tags), std::end(geotiff_tags)}))
    found.push_back("its georeferencing (GeoTIFF tags)");
  if (has_any({std::begin(gdal_tags), std::end(gdal_tags)}))
    found.push_back("its GDAL metadata or nodata value");
  if (has_any({TIFFTAG_XMLPACKET}))
    found.push_back("its XMP packet");
  if (has_any({TIFFTAG_RICHTIFFIPTC}))
    found.push_back("its IPTC record");
  if (has_any({TIFFTAG_COPYRIGHT}))
    found.push_back("its copyright notice");
  return found;
}

// `length` and `data` are shared by three reads, each used only when its own TIFFGetField
// succeeds, so an absent tag never copies the previous tag's bytes.
void copy_profile_and_rights(TIFF *in, Entries &out) {
  std::uint32_t length = 0;
  void *data = nullptr;
  if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &length, &data) && data)
    out.bytes(TIFFTAG_ICCPROFILE, type_undefined, data, length);
  if (TIFFGetField(in, TIFFTAG_XMLPACKET, &length, &data) && data)
    out.bytes(TIFFTAG_XMLPACKET, tiff_layout::type_byte, data, length);
  // libtiff holds the IPTC record as bytes, whatever type it had.
  if (TIFFGetField(in, TIFFTAG_RICHTIFFIPTC, &length, &data) && data)
    out.bytes(TIFFTAG_RICHTIFFIPTC, type_undefined, data, length);
  char *text = nullptr;
  if (TIFFGetField(in, TIFFTAG_COPYRIGHT, &text) && text)
    out.ascii(TIFFTAG_COPYRIGHT, text);
}

// Each halving halves the pixels a unit: halvings 2 gives a scale of 0.25, so 300 a unit becomes
// 75; each tag is written only when the source has it, the unit's default included.
void add_halved_resolution(TIFF *in, int halvings, Entries &out) {
  float x = 0, y = 0;
  std::uint16_t unit = RESUNIT_INCH;
  const double scale = std::ldexp(1.0, -halvings);
  if (TIFFGetField(in, TIFFTAG_XRESOLUTION, &x))
    out.rationals(TIFFTAG_XRESOLUTION, {double(x) * scale});
  if (TIFFGetField(in, TIFFTAG_YRESOLUTION, &y))
    out.rationals(TIFFTAG_YRESOLUTION, {double(y) * scale});
  if (TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &unit))
    out.shorts(TIFFTAG_RESOLUTIONUNIT, {unit});
}

namespace {

// The bytes piece `i` decodes to, uncompressed.
std::uint64_t decoded_bytes(TIFF *tif, const SourceLayout &src,
                            std::uint32_t i) {
  // Every tile, even one past the image's edge, decodes to a whole tile.
  if (src.tiled)
    return std::uint64_t(TIFFTileSize64(tif));
  // The last strip of each plane may hold fewer rows.
  const std::uint32_t per_plane = TIFFNumberOfStrips(tif) /
                                  (src.planar == PLANARCONFIG_SEPARATE
                                       ? std::max<std::uint32_t>(1, src.samples)
                                       : 1);
  const std::uint32_t rows = std::max<std::uint32_t>(1, src.rows_per_strip);
  // Height 1000 at 256 rows a strip, 4 strips a plane: strip 7 is plane strip 3, top 768, leaving
  // 232 rows, so its size is that of 232 rows.
  const std::uint64_t top = std::uint64_t(i % std::max(1u, per_plane)) * rows;
  const std::uint64_t left = top < src.height ? src.height - top : 0;
  return std::uint64_t(
      TIFFVStripSize64(tif, std::uint32_t(std::min<std::uint64_t>(rows, left))));
}

} // namespace

std::uint32_t piece_count(TIFF *tif) {
  return TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
}

std::optional<std::string> pieces_problem(TIFF *tif, const SourceLayout &src,
                                          std::uint64_t file_bytes) {
  const char *kind = src.tiled ? "tile" : "strip";
  const std::uint32_t pieces = piece_count(tif);
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
    std::uint64_t bytes = TIFFGetStrileByteCount(tif, i);
    // A piece not written at all, which libtiff reports when it is read.
    if (offset == 0 && bytes == 0)
      continue;
    // Uncompressed, a piece cannot hold less than it decodes to, so the larger of the two is
    // checked: a strip decoding to 2048 bytes at offset 9000 in a 10000-byte file fails even if
    // its count says 100.
    if (src.compression == COMPRESSION_NONE)
      bytes = std::max(bytes, decoded_bytes(tif, src, i));
    // The offset is checked first so that file_bytes - offset cannot wrap below zero.
    if (offset > file_bytes || bytes > file_bytes - offset)
      return "cannot be read: its " + std::string(kind) + " " +
             std::to_string(i) + " claims " + std::to_string(bytes) +
             " bytes at offset " + std::to_string(offset) +
             ", past the end of the file (" + std::to_string(file_bytes) +
             " bytes)";
  }
  return std::nullopt;
}

// Two layouts are equal only when all fifteen fields match, rgba_read among them.
bool operator==(const SourceLayout &a, const SourceLayout &b) {
  const auto fields = [](const SourceLayout &s) {
    return std::make_tuple(s.width, s.height, s.bits, s.samples, s.planar,
                           s.photometric, s.orientation, s.compression,
                           s.tiled, s.tile_width, s.tile_height,
                           s.rows_per_strip, s.extra_count, s.sample_format,
                           s.rgba_read);
  };
  return fields(a) == fields(b);
}

namespace {

// Subsampled YCbCr other than JPEG stores blocks of pixels, not rows:
// libtiff's RGBA read, which takes them apart, gives directory 0's RGB.
std::optional<std::string> take_subsampled(SourceLayout &src) {
  if (src.bits != 8 || src.samples != 3 ||
      src.planar == PLANARCONFIG_SEPARATE)
    return "cannot read its full-size image: its YCbCr samples are "
           "subsampled, and libtiff's RGBA read, which takes them apart, "
           "takes only 3 samples of 8 bits stored together (it has " +
           std::to_string(src.samples) + " of " + std::to_string(src.bits) +
           " bits" +
           (src.planar == PLANARCONFIG_SEPARATE ? ", in separate planes" : "") +
           ")";
  // Bits and samples already hold 8 and 3; photometric and format are rewritten to tell of the RGB
  // the RGBA read gives.
  src.rgba_read = true;
  src.photometric = PHOTOMETRIC_RGB;
  src.sample_format = SAMPLEFORMAT_UINT;
  return std::nullopt;
}

} // namespace

// Fields are filled in order and an error returns at once, leaving `src` partly filled; width and
// height are read without defaults and stay 0 when absent, which the check for pixels then
// reports.
std::optional<std::string> read_source_layout(TIFF *tif, SourceLayout &src) {
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &src.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &src.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &src.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &src.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &src.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &src.orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &src.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &src.photometric))
    return std::string("cannot be read: it has no photometric interpretation");
  {
    std::uint16_t *types = nullptr;
    // libtiff needs the types pointer for this tag, but only the count is kept.
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &src.extra_count, &types);
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &src.sample_format);
  src.tiled = TIFFIsTiled(tif);
  if (src.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &src.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &src.tile_height);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &src.rows_per_strip);
  }
  if (src.width == 0 || src.height == 0)
    return std::string("cannot be read: it has no pixels");
  // Doubles are the widest samples there are; a header claiming more is
  // damaged, and would have bands of gigabytes made for a few pixels.
  if (src.bits == 0 || src.bits > 64)
    return "cannot be read: its header claims " + std::to_string(src.bits) +
           " bits a sample";
  // The colour mode is set on the handle itself, so every later read of its JPEG data decodes to
  // RGB; only a three-sample YCbCr is renamed RGB.
  if (src.compression == COMPRESSION_JPEG) {
    // As tiffcp does: libjpeg gives RGB of a YCbCr image.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (src.photometric == PHOTOMETRIC_YCBCR && src.samples == 3)
      src.photometric = PHOTOMETRIC_RGB;
  } else if (src.photometric == PHOTOMETRIC_YCBCR) {
    std::uint16_t h = 1, v = 1;
    // Read with the default, which is 2 x 2, so a YCbCr page without the tag counts as subsampled.
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    if (h != 1 || v != 1)
      return take_subsampled(src);
  }
  return std::nullopt;
}
