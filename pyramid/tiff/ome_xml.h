// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// The OME-XML that makes a pyramid with its levels as SubIFDs a pyramidal
// OME-TIFF: one image, of directory 0's size and samples, in one plane or
// in several (channels, z-sections, time points), each a top-level
// directory.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A physical length: a value, in a unit as OME names it ("µm", "nm").
struct OmeLength {
  double value = 0;
  std::string unit = "\xC2\xB5m";
};

// How an image's planes lie along channels, z and time: plane p of the
// file is the p-th in `order`, the first letter after XY changing fastest.
struct PlaneAxes {
  std::uint32_t channels = 1, z = 1, t = 1;
  std::string order = "XYCZT";
  // One a channel, or none; as text, not yet escaped.
  std::vector<std::string> channel_names;
  // The size of a pixel and of a z step, where the source tells them.
  std::optional<OmeLength> pixel_width, pixel_height, pixel_depth;

  std::uint64_t planes() const { return std::uint64_t(channels) * z * t; }
};

// The plane `index` of `axes` as (channel, z, t).
struct PlaneAt {
  std::uint32_t c = 0, z = 0, t = 0;
};
PlaneAt plane_at(const PlaneAxes &axes, std::uint64_t index);

struct OmeImage {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 8;
  std::uint16_t sample_format = 1; // SAMPLEFORMAT_UINT, _INT, _IEEEFP
  bool separate_planes = false;
  // The size of a pixel in micrometres, when the resolution gives it.
  std::optional<double> pixel_width, pixel_height;
  // The source's own description, when it has one of its own.
  std::optional<std::string> description;
  // Its planes; their sizes, where given, stand for those above.
  PlaneAxes axes;
  // The top-level directories that hold the planes, in runs that follow
  // one another: (the first's number, how many), in the planes' order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directories = {{0, 1}};
};

// Appends the code point `c` to `out` in UTF-8.
void append_utf8(char32_t c, std::string &out);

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
