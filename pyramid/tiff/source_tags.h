// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// What the direct engine needs to know of the source's first directory, and
// the tags it carries into directory 0 as tiffcp does.

#include "pyramid/tiff/tiff_layout.h"

#include <optional>
#include <string>
#include <tiffio.h>
#include <vector>

struct SourceLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = 0, orientation = ORIENTATION_TOPLEFT;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  std::uint32_t tile_width = 0, tile_height = 0, rows_per_strip = 0;
  std::uint16_t extra_count = 0;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  // Directory 0 is libtiff's RGBA read of the source, as 8-bit RGB, not its
  // samples as stored: YCbCr subsampled other than by JPEG, whose stored
  // rows are not rows of pixels. The layout above then tells of that RGB
  // (photometric, samples and bits), the pieces of the file as they are.
  bool rgba_read = false;
};

bool operator==(const SourceLayout &a, const SourceLayout &b);
inline bool operator!=(const SourceLayout &a, const SourceLayout &b) {
  return !(a == b);
}

// Reads the layout of the current directory, its photometric the one the
// engine reads; the error says why not. A JPEG-compressed YCbCr source is
// set to give RGB, as tiffcp has it, and a subsampled one of another
// compression is read as RGB too (rgba_read).
std::optional<std::string> read_source_layout(TIFF *tif, SourceLayout &src);

// The strips, or the tiles, of every plane: libtiff's TIFFNumberOfStrips
// counts strips even of a tiled file, one a plane.
std::uint32_t piece_count(TIFF *tif);

// Why the source's strips or tiles cannot be what its header says, checked
// before any memory is taken for them: a piece that lies past the end of
// the file (`file_bytes` long), or uncompressed data that the file cannot
// hold. Empty when each could be.
std::optional<std::string> pieces_problem(TIFF *tif, const SourceLayout &src,
                                          std::uint64_t file_bytes);

// The tags tiffcp carries from the source, with the values libtiff reads.
// The size, sample layout, compression, tiling and the subfile type are the
// pyramid's own and set by the caller. A description of another file's
// structure (describes_another_file) is left out.
void copy_source_tags(TIFF *in, const SourceLayout &src,
                      tiff_layout::Entries &out);

// The tags that tell what the samples stand for, for a directory of the
// samples `src` tells of (directory 0, or a level that keeps them): the
// colorimetry of the RGB they stand for (white point, primaries, transfer
// function) and, where they are the source's samples as stored, their range,
// inks, colour map, and YCbCr coefficients and reference black and white;
// YCbCr is said to be whole (not subsampled), as every directory made of
// decoded samples is.
void copy_sample_meaning(TIFF *in, const SourceLayout &src,
                         tiff_layout::Entries &out);

// Whether a description tells of the structure of the file it came from,
// which a pyramid of its first page no longer has: ImageJ's or SCIFIO's
// (its image, channel and slice counts), tifffile's (the shape of the
// array it wrote, as JSON or "shape=(...)") or OME-XML (its planes).
bool describes_another_file(const std::string &description);

// The GeoTIFF tags (the model's pixel scale, tie points, transformation,
// the GeoKey directory with its double and ASCII parameters) and GDAL's
// metadata and nodata tags, as the source stores them.
void copy_georeferencing(TIFF *in, tiff_layout::Entries &out);

// The ICC profile, XMP packet, IPTC record and copyright notice, which hold
// for the image at any size.
void copy_profile_and_rights(TIFF *in, tiff_layout::Entries &out);

// What the source's first directory holds that the two functions above
// carry into directory 0 and tiffcp does not ("its georeferencing", "its
// copyright notice", ...), in that order; empty when there is nothing.
std::vector<std::string> tags_tiffcp_leaves_out(TIFF *in);

// The source's X and Y resolution halved `halvings` times, in its unit;
// nothing when it has none.
void add_halved_resolution(TIFF *in, int halvings, tiff_layout::Entries &out);

// What a note says of the pages after the first, which a pyramid leaves
// out ("pages 2 to 5 are left out: ..."); none for a source of one page.
std::optional<std::string> pages_left_out(TIFF *in);

// The source's description that copy_source_tags carries, if any.
std::optional<std::string> carried_description(TIFF *in);
