// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// What reading the source holds in memory past its pixels.
//
// Every libtiff handle on the source holds the values of every tag of its
// directory: a description of megabytes is held once a handle.
//
// What libjpeg holds while it decodes one JPEG strip or tile. A JPEG whose
// scans are one interleaved pass is decoded a few rows at a time; one in
// several scans (progressive, or a scan a component) has every coefficient
// of the piece gathered first, two bytes a sample: hundreds of megabytes
// for a strip that a file holds in a few.

#include "pyramid/tiff/source_file.h"

#include <cstdint>
#include <tiffio.h>

// The coefficients libjpeg holds at once to decode piece `piece` of the
// current directory of `tif` (read from `file`, from the piece's own
// markers); 0 when it is decoded a few rows at a time, or is not JPEG.
std::uint64_t jpeg_whole_piece_bytes(const SourceFile &file, TIFF *tif,
                                     std::uint32_t piece);

// The bytes of the values of the tags of the current directory of `tif`
// (read from `file`, as the directory stores them), but the tables of its
// strips or tiles: what a libtiff handle on it holds of its tags.
std::uint64_t directory_value_bytes(const SourceFile &file, TIFF *tif);
