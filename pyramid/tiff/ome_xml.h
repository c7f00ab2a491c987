// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// The OME-XML that makes a pyramid with its levels as SubIFDs a pyramidal
// OME-TIFF: one image, of directory 0's size and samples.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct OmeImage {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 8;
  std::uint16_t sample_format = 1; // SAMPLEFORMAT_UINT, _INT, _IEEEFP
  bool separate_planes = false;
  // The size of a pixel in micrometres, when the resolution gives it.
  std::optional<double> pixel_width, pixel_height;
  // The source's own description, when it has one of its own.
  std::optional<std::string> description;
};

// The micrometres of one pixel at `resolution` pixels per `unit` (the
// ResolutionUnit tag: 2 inch, 3 centimetre); none without a unit of length.
std::optional<double> pixel_micrometres(double resolution, std::uint16_t unit);

// Sets `xml` to the image's OME-XML; or says why OME-XML cannot describe
// it (samples of a type it has no name for, a side past its largest).
// What the user should know of it (a description that was not UTF-8) goes
// into `notes`.
std::optional<std::string> make_ome_xml(const OmeImage &image, std::string &xml,
                                        std::vector<std::string> &notes);

// Whether `text` is an XML document whose root element is OME, in any
// namespace prefix (`<ome:OME>`), after a byte-order mark, white space,
// the XML declaration, comments, processing instructions and a document
// type, as XML parsers take it.
bool is_ome_xml(const std::string &text);
