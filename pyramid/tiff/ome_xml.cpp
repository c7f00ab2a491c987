// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/ome_xml.h"

#include <cstdio>
#include <sstream>

namespace {

// Characters XML holds only as references, in text and in attributes.
std::string escaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      // Control characters other than tab and line ends are not XML.
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' ||
          c == '\r')
        out += c;
    }
  }
  return out;
}

// OME's name for the samples' type; none when it has no such type.
std::optional<std::string> pixel_type(const OmeImage &image) {
  const std::uint16_t bits = image.bits;
  switch (image.sample_format) {
  case 1:
    if (bits == 1)
      return std::string("bit");
    if (bits <= 8)
      return std::string("uint8");
    if (bits <= 16)
      return std::string("uint16");
    if (bits <= 32)
      return std::string("uint32");
    break;
  case 2:
    if (bits == 8 || bits == 16 || bits == 32)
      return "int" + std::to_string(bits);
    break;
  case 3:
    if (bits == 32)
      return std::string("float");
    if (bits == 64)
      return std::string("double");
    break;
  default:
    break;
  }
  return std::nullopt;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

} // namespace

std::optional<double> pixel_micrometres(double resolution,
                                        std::uint16_t unit) {
  if (!(resolution > 0))
    return std::nullopt;
  if (unit == 2)
    return 25400.0 / resolution;
  if (unit == 3)
    return 10000.0 / resolution;
  return std::nullopt;
}

std::optional<std::string> make_ome_xml(const OmeImage &image,
                                        std::string &xml) {
  // OME's sizes are positive 32-bit integers.
  constexpr std::uint32_t largest = 2147483647u;
  if (image.width == 0 || image.height == 0 || image.width > largest ||
      image.height > largest)
    return "OME-XML holds sizes of 1 to " + std::to_string(largest) +
           " pixels, not " + std::to_string(image.width) + " x " +
           std::to_string(image.height);
  const std::optional<std::string> type = pixel_type(image);
  if (!type)
    return "OME-XML has no type for its samples: " +
           std::to_string(image.bits) + "-bit " +
           (image.sample_format == 3   ? "floating point"
            : image.sample_format == 2 ? "signed integers"
                                       : "integers");
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/"
         "2016-06 http://www.openmicroscopy.org/Schemas/OME/2016-06/"
         "ome.xsd\" Creator=\"QUELDOR\">\n"
      << "<Image ID=\"Image:0\">\n";
  if (image.description)
    out << "<Description>" << escaped(*image.description)
        << "</Description>\n";
  out << "<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"" << *type
      << "\" SizeX=\"" << image.width << "\" SizeY=\"" << image.height
      << "\" SizeC=\"" << image.samples
      << "\" SizeZ=\"1\" SizeT=\"1\" Interleaved=\""
      << (image.separate_planes ? "false" : "true") << "\" SignificantBits=\""
      << image.bits << "\"";
  if (image.pixel_width)
    out << " PhysicalSizeX=\"" << number(*image.pixel_width) << "\"";
  if (image.pixel_height)
    out << " PhysicalSizeY=\"" << number(*image.pixel_height) << "\"";
  out << ">\n"
      << "<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"" << image.samples
      << "\"><LightPath/></Channel>\n"
      << "<TiffData IFD=\"0\" PlaneCount=\"1\"/>\n"
      << "</Pixels>\n</Image>\n</OME>\n";
  xml = out.str();
  return std::nullopt;
}
