// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/ome_xml.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Characters past ASCII of Windows-1252 (Latin-1 with letters and
// punctuation at 0x80 to 0x9F), the usual form of a description that is
// not UTF-8; 0 where it has none, which is then taken as Latin-1 takes it.
constexpr char32_t windows_1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The code points of UTF-8 text; false when it is not UTF-8 (a byte out of
// place, a form longer than it need be, a surrogate, past U+10FFFF).
bool utf8_code_points(const std::string &text, std::vector<char32_t> &out) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const int more = lead < 0x80 ? 0 : lead >= 0xC2 && lead < 0xE0 ? 1
                                   : lead >= 0xE0 && lead < 0xF0   ? 2
                                   : lead >= 0xF0 && lead < 0xF5   ? 3
                                                                   : -1;
    if (more < 0 || text.size() - i <= std::size_t(more))
      return false;
    char32_t c = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      c = (c << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[more] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
      return false;
    out.push_back(c);
    i += std::size_t(more) + 1;
  }
  return true;
}

// The code points of text that is not UTF-8, read as Windows-1252.
std::vector<char32_t> windows_1252_code_points(const std::string &text) {
  std::vector<char32_t> out;
  for (const char byte : text) {
    const unsigned char b = static_cast<unsigned char>(byte);
    out.push_back(b >= 0x80 && b < 0xA0 && windows_1252[b - 0x80]
                      ? windows_1252[b - 0x80]
                      : char32_t(b));
  }
  return out;
}

// The text as XML holds it, in UTF-8: the characters it holds only as
// references escaped, and those it cannot hold at all left out (control
// characters other than tab and line ends, U+FFFE and U+FFFF).
std::string escaped(const std::vector<char32_t> &text) {
  std::string out;
  for (const char32_t c : text) {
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
      if ((c >= 0x20 && c != 0xFFFE && c != 0xFFFF) || c == '\t' ||
          c == '\n' || c == '\r')
        append_utf8(c, out);
    }
  }
  return out;
}

// The description as the OME-XML's text; a note when it was not UTF-8.
std::string description_text(const std::string &description,
                             std::vector<std::string> &notes) {
  std::vector<char32_t> code_points;
  if (!utf8_code_points(description, code_points)) {
    code_points = windows_1252_code_points(description);
    notes.push_back("its description is not UTF-8 text: the OME-XML holds "
                    "it read as Windows-1252 (Latin-1)");
  }
  return escaped(code_points);
}

// Where `text` goes on past `from` when it begins there with `open`: past
// the `close` that follows; `from` itself when it does not begin so, and
// npos when it is never closed.
std::size_t past(const std::string &text, std::size_t from, const char *open,
                 const char *close) {
  if (text.compare(from, std::strlen(open), open) != 0)
    return from;
  const std::size_t end = text.find(close, from + std::strlen(open));
  return end == std::string::npos ? end : end + std::strlen(close);
}

// Where `text` goes on past a document type declaration at `from` (whose
// internal subset, in brackets, may hold '>'); `from` when there is none
// there, npos when it is never closed.
std::size_t past_document_type(const std::string &text, std::size_t from) {
  if (text.compare(from, 9, "<!DOCTYPE") != 0)
    return from;
  std::size_t at = text.find_first_of("[>", from);
  if (at != std::string::npos && text[at] == '[')
    at = past(text, at, "[", "]");
  if (at != std::string::npos)
    at = text.find('>', at);
  return at == std::string::npos ? at : at + 1;
}

// Where the root element of an XML document begins: past a byte-order
// mark, white space, the XML declaration, comments, processing
// instructions and a document type; npos when the text is none.
std::size_t root_element_at(const std::string &text) {
  std::size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos || text[at] != '<')
      return std::string::npos;
    std::size_t next = past(text, at, "<?", "?>");
    if (next == at)
      next = past(text, at, "<!--", "-->");
    if (next == at)
      next = past_document_type(text, at);
    if (next == at || next == std::string::npos)
      return next;
    at = next;
  }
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

// Text as an attribute's value holds it.
std::string attribute_text(const std::string &text) {
  std::vector<char32_t> code_points;
  if (!utf8_code_points(text, code_points))
    code_points = windows_1252_code_points(text);
  return escaped(code_points);
}

// PhysicalSizeX="0.5" and, for another unit than OME's default, its unit.
std::string physical_size(const char *axis,
                          const std::optional<OmeLength> &length,
                          const std::optional<double> &micrometres) {
  std::string out;
  if (length) {
    out = std::string(" PhysicalSize") + axis + "=\"" + number(length->value) +
          "\"";
    if (length->unit != OmeLength().unit)
      out += std::string(" PhysicalSize") + axis + "Unit=\"" +
             attribute_text(length->unit) + "\"";
  } else if (micrometres) {
    out = std::string(" PhysicalSize") + axis + "=\"" + number(*micrometres) +
          "\"";
  }
  return out;
}

// A Channel of `samples` samples, with its name if it has one.
void write_channel(std::ostringstream &out, const OmeImage &image,
                   std::uint32_t c) {
  out << "<Channel ID=\"Channel:0:" << c << "\" SamplesPerPixel=\""
      << image.samples << "\"";
  const std::vector<std::string> &names = image.axes.channel_names;
  if (c < names.size() && !names[c].empty())
    out << " Name=\"" << attribute_text(names[c]) << "\"";
  out << "><LightPath/></Channel>\n";
}

// Where each run of directories holds its planes: its first plane's place
// along each axis, so that a reader need not count the runs before.
void write_tiff_data(std::ostringstream &out, const OmeImage &image) {
  std::uint64_t plane = 0;
  for (const auto &[first, count] : image.directories) {
    out << "<TiffData";
    if (image.axes.planes() > 1) {
      const PlaneAt at = plane_at(image.axes, plane);
      out << " FirstC=\"" << at.c << "\" FirstZ=\"" << at.z << "\" FirstT=\""
          << at.t << "\"";
    }
    out << " IFD=\"" << first << "\" PlaneCount=\"" << count << "\"/>\n";
    plane += count;
  }
}

} // namespace

void append_utf8(char32_t c, std::string &out) {
  if (c < 0x80) {
    out += char(c);
    return;
  }
  const int more = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
  out += char(lead[more] | (c >> (6 * more)));
  for (int k = more - 1; k >= 0; --k)
    out += char(0x80 | ((c >> (6 * k)) & 0x3F));
}

PlaneAt plane_at(const PlaneAxes &axes, std::uint64_t index) {
  PlaneAt at;
  // After "XY", the axes from the fastest changing.
  for (std::size_t k = 2; k < axes.order.size(); ++k) {
    const char axis = axes.order[k];
    const std::uint32_t size = axis == 'C' ? axes.channels
                               : axis == 'Z' ? axes.z
                                             : axes.t;
    const std::uint32_t place = std::uint32_t(index % std::max(size, 1u));
    index /= std::max(size, 1u);
    (axis == 'C' ? at.c : axis == 'Z' ? at.z : at.t) = place;
  }
  return at;
}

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

bool is_ome_xml(const std::string &text) {
  const std::size_t at = root_element_at(text);
  if (at == std::string::npos)
    return false;
  // The root element's name, and of it the part after the prefix.
  const std::size_t end = text.find_first_of(" \t\r\n/>", at + 1);
  if (end == std::string::npos)
    return false;
  const std::string name = text.substr(at + 1, end - at - 1);
  const std::size_t colon = name.rfind(':');
  return name.substr(colon == std::string::npos ? 0 : colon + 1) == "OME";
}

std::optional<std::string> make_ome_xml(const OmeImage &image, std::string &xml,
                                        std::vector<std::string> &notes) {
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
    out << "<Description>" << description_text(*image.description, notes)
        << "</Description>\n";
  const PlaneAxes &axes = image.axes;
  out << "<Pixels ID=\"Pixels:0\" DimensionOrder=\"" << axes.order
      << "\" Type=\"" << *type << "\" SizeX=\"" << image.width
      << "\" SizeY=\"" << image.height << "\" SizeC=\""
      << std::uint64_t(image.samples) * axes.channels << "\" SizeZ=\""
      << axes.z << "\" SizeT=\"" << axes.t << "\" Interleaved=\""
      // Readers take "true" of one sample for RGB.
      << (image.samples > 1 && !image.separate_planes ? "true" : "false")
      << "\" SignificantBits=\"" << image.bits << "\""
      << physical_size("X", axes.pixel_width, image.pixel_width)
      << physical_size("Y", axes.pixel_height, image.pixel_height)
      << physical_size("Z", axes.pixel_depth, std::nullopt) << ">\n";
  for (std::uint32_t c = 0; c < axes.channels; ++c)
    write_channel(out, image, c);
  write_tiff_data(out, image);
  out << "</Pixels>\n</Image>\n</OME>\n";
  xml = out.str();
  return std::nullopt;
}
