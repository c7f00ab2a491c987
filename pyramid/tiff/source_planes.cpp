// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/source_planes.h"

#include "pyramid/tiff/source_tags.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <tuple>

namespace {

using Failure = std::optional<std::string>;

// An element's start tag: its name without a namespace prefix, and its
// attributes, their values as written (entities not yet replaced).
struct StartTag {
  // The element's name with any prefix dropped, so "ome:Pixels" and "Pixels" both compare equal to
  // "Pixels".
  std::string name;
  // In the order written, duplicates kept (attribute() takes the first); a prefixed name loses its
  // prefix unless it begins with "xmlns".
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Reads the start tag whose name begins at `at`; where the text goes on
// past it.
std::size_t read_start_tag(const std::string &xml, std::size_t at,
                           StartTag &tag) {
  // Whitespace is skipped before each attribute and after each '='.
  const char *const space = " \t\r\n";
  // The name ends at whitespace, '/' or '>'; with none of these, the tag never closes and the
  // whole text is taken as read, which ends the caller's scan.
  std::size_t end = xml.find_first_of(" \t\r\n/>", at);
  if (end == std::string::npos)
    return xml.size();
  tag.name = xml.substr(at, end - at);
  // Keeps what follows the last colon: "a:b:Pixels" gives "Pixels".
  const std::size_t colon = tag.name.rfind(':');
  if (colon != std::string::npos)
    tag.name.erase(0, colon + 1);
  // Cleared because for_each_start_tag hands the same StartTag to every call.
  tag.attributes.clear();
  for (at = end;;) {
    at = xml.find_first_not_of(space, at);
    if (at == std::string::npos)
      return xml.size();
    // A '>' or '/' ends the tag; the scan resumes past the next '>', which also covers the "/>" of
    // an empty element.
    if (xml[at] == '>' || xml[at] == '/')
      return xml.find('>', at) == std::string::npos ? xml.size()
                                                     : xml.find('>', at) + 1;
    const std::size_t equals = xml.find('=', at);
    if (equals == std::string::npos)
      return xml.size();
    std::string name = xml.substr(at, xml.find_first_of(" \t\r\n=", at) - at);
    const std::size_t quote = xml.find_first_not_of(space, equals + 1);
    if (quote == std::string::npos || (xml[quote] != '"' && xml[quote] != '\''))
      return xml.size();
    // The value ends at the same quote it opened with, so a double-quoted value may hold single
    // quotes and the reverse.
    const std::size_t close = xml.find(xml[quote], quote + 1);
    if (close == std::string::npos)
      return xml.size();
    const std::size_t name_colon = name.rfind(':');
    // Namespace declarations keep their whole name ("xmlns:ome" stays as written), while
    // "ome:Name" becomes "Name".
    if (name_colon != std::string::npos && name.compare(0, 5, "xmlns") != 0)
      name.erase(0, name_colon + 1);
    tag.attributes.emplace_back(std::move(name),
                                xml.substr(quote + 1, close - quote - 1));
    // The next attribute is looked for just past the closing quote.
    at = close + 1;
  }
}

// Calls `take` with every start tag of the document, in order, once each:
// comments, CDATA, processing instructions, declarations and end tags
// passed over. Linear in the text, whatever it holds.
void for_each_start_tag(const std::string &xml,
                        const std::function<void(const StartTag &)> &take) {
  // One StartTag is reused for every element, so `take` must copy whatever it keeps beyond its
  // call.
  StartTag tag;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string::npos) {
    // Returns the place just past `close`, or the end of the text when `close` never comes, which
    // ends the loop.
    const auto skip_to = [&](const char *close) {
      const std::size_t end = xml.find(close, at);
      return end == std::string::npos ? xml.size()
                                      : end + std::char_traits<char>::length(close);
    };
    // "<!--" and "<![CDATA[" are tested before the general "<!" so that a '>' inside them does not
    // end the skip; "<!-- a > b -->" is passed over whole.
    if (xml.compare(at, 4, "<!--") == 0)
      at = skip_to("-->");
    else if (xml.compare(at, 9, "<![CDATA[") == 0)
      at = skip_to("]]>");
    else if (xml.compare(at, 2, "<?") == 0)
      at = skip_to("?>");
    else if (xml.compare(at, 2, "<!") == 0 || xml.compare(at, 2, "</") == 0)
      at = skip_to(">");
    else {
      // `at + 1` steps past the '<' to the name.
      at = read_start_tag(xml, at + 1, tag);
      take(tag);
    }
  }
}

// An attribute's value with XML's entities and character references
// replaced; none when the tag has no such attribute.
std::optional<std::string> attribute(const StartTag &tag, const char *name) {
  // Only the first attribute of that name is read.
  for (const auto &[key, raw] : tag.attributes) {
    if (key != name)
      continue;
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A '&' starts a reference only when a ';' follows within 10 characters; otherwise it is
      // copied as it stands.
      const std::size_t semi = raw[i] == '&' ? raw.find(';', i) : std::string::npos;
      if (semi == std::string::npos || semi - i > 10) {
        text += raw[i];
        continue;
      }
      const std::string entity = raw.substr(i + 1, semi - i - 1);
      // XML's five predefined entities.
      static const std::pair<const char *, char> named[] = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      bool done = false;
      for (const auto &[word, c] : named)
        if (entity == word) {
          text += c;
          done = true;
        }
      // Numeric references, decimal ("&#65;") or with a lowercase x hexadecimal ("&#x41;"), both
      // giving 'A'; the digits must fill the whole reference, and a value of 0, a surrogate or
      // anything past the Unicode range leaves the text as written.
      if (!done && entity.size() > 1 && entity[0] == '#') {
        const bool hex = entity[1] == 'x';
        char *end = nullptr;
        const unsigned long code =
            std::strtoul(entity.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
        if (end && *end == 0 && code > 0 && code < 0x110000 &&
            (code < 0xD800 || code >= 0xE000)) {
          append_utf8(char32_t(code), text);
          done = true;
        }
      }
      // Moving to the ';' lets the loop's ++i go on past the reference; an unknown one keeps its
      // '&' and its name follows as plain text.
      if (done)
        i = semi;
      else
        text += raw[i];
    }
    return text;
  }
  return std::nullopt;
}

// A whole number of 0 to 2^31 - 1, as OME's sizes are; none for another
// text.
std::optional<std::uint32_t> whole_number(const std::string &text) {
  // At most 10 digits, so strtoull cannot overflow; signs, spaces and an empty text are refused,
  // and leading zeros pass ("007" gives 7).
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // "2147483648" passes the digit check but is refused here.
  if (value > 2147483647ull)
    return std::nullopt;
  return std::uint32_t(value);
}

// A finite number above zero filling the whole text; "0", "-1", "nan", "inf" and "1.5um" all give
// none.
std::optional<double> positive_number(const std::string &text) {
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || !end || *end != 0 || !std::isfinite(value) ||
      !(value > 0))
    return std::nullopt;
  return value;
}

// The units of length OME names that a pyramid carries as they are.
bool ome_length_unit(const std::string &unit) {
  // Compared byte for byte, the non-ASCII names as UTF-8.
  for (const char *known :
       {"m", "dm", "cm", "mm", "\xC2\xB5m", "nm", "pm", "\xC3\x85", "in"})
    if (unit == known)
      return true;
  return false;
}

// The size of `attribute` of the tag, with its unit (OME's default µm);
// none when it is not a positive number of a unit carried.
std::optional<OmeLength> ome_length(const StartTag &tag, const char *axis) {
  // For axis "X" this reads "PhysicalSizeX" and its unit from "PhysicalSizeXUnit".
  const std::string name = std::string("PhysicalSize") + axis;
  const auto value = attribute(tag, name.c_str());
  const auto size = value ? positive_number(*value) : std::nullopt;
  if (!size)
    return std::nullopt;
  OmeLength length;
  length.value = *size;
  // Without a unit attribute, the unit OmeLength starts with is kept; an unknown unit drops the
  // whole length rather than failing the file.
  if (const auto unit = attribute(tag, (name + "Unit").c_str()))
    length.unit = *unit;
  if (!ome_length_unit(length.unit))
    return std::nullopt;
  return length;
}

bool is_dimension_order(const std::string &order) {
  // XY followed by each of the six orders of C, Z and T.
  for (const char *known :
       {"XYCZT", "XYCTZ", "XYZCT", "XYZTC", "XYTCZ", "XYTZC"})
    if (order == known)
      return true;
  return false;
}

// The size along one axis; none when it is not a whole number from 1.
std::optional<std::uint32_t> axis_size(const StartTag &pixels,
                                       const char *name) {
  // An axis left out counts as size 1; one given as 0 or as text that is not a whole number fails.
  const auto text = attribute(pixels, name);
  if (!text)
    return 1u;
  const auto size = whole_number(*text);
  if (!size || *size == 0)
    return std::nullopt;
  return size;
}

// Where a TiffData element puts its first plane: its directory, and that
// plane's place along each axis.
struct TiffDataAt {
  // A place left out of the element keeps its default here.
  std::uint32_t ifd = 0;
  PlaneAt plane;
};

// What the description gives: Image elements counted throughout, while the Pixels, Channel and
// TiffData parts come from the first image only.
struct OmeFound {
  std::uint32_t images = 0;
  std::optional<StartTag> pixels;
  std::vector<std::string> channel_names;
  std::vector<TiffDataAt> tiff_data;
  bool tiff_data_readable = true;
};

OmeFound find_ome_parts(const std::string &xml) {
  OmeFound found;
  for_each_start_tag(xml, [&](const StartTag &tag) {
    // Images are counted past the first so that ome_planes can refuse a description of several.
    if (tag.name == "Image")
      ++found.images;
    // Only the first image's, which alone is taken.
    if (found.images > 1)
      return;
    // Only the first Pixels is kept; each Channel adds a name, "" when it has none, so the names
    // line up one to one with the Channel elements.
    if (tag.name == "Pixels" && !found.pixels)
      found.pixels = tag;
    else if (tag.name == "Channel")
      found.channel_names.push_back(attribute(tag, "Name").value_or(""));
    else if (tag.name == "TiffData") {
      TiffDataAt at;
      // Each of these attributes, when present, is read into the field beside it.
      for (const auto &[name, field] :
           {std::pair<const char *, std::uint32_t *>{"IFD", &at.ifd},
            {"FirstC", &at.plane.c},
            {"FirstZ", &at.plane.z},
            {"FirstT", &at.plane.t}}) {
        const auto text = attribute(tag, name);
        if (!text)
          continue;
        const auto value = whole_number(*text);
        // A bad value does not stop the scan: the flag is checked in ome_planes, and the element
        // is still recorded with that field left at its default.
        if (!value)
          found.tiff_data_readable = false;
        else
          *field = *value;
      }
      found.tiff_data.push_back(at);
    }
  });
  return found;
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// The planes of an OME-XML description, checked against the pages.
Failure ome_planes(const std::string &xml, std::uint32_t width,
                   std::uint32_t height, std::uint16_t samples,
                   PlaneAxes &axes) {
  const OmeFound found = find_ome_parts(xml);
  // Exactly one image is taken; a description of none reports "describes 0 images".
  if (found.images != 1)
    return "OME-XML describes " + std::to_string(found.images) +
           " images; --planes all takes an OME-TIFF of one image";
  if (!found.pixels)
    return std::string("OME-XML describes no pixels");
  const StartTag &pixels = *found.pixels;
  // A missing SizeX or SizeY reads as "", which whole_number refuses.
  const auto size_x = whole_number(attribute(pixels, "SizeX").value_or(""));
  const auto size_y = whole_number(attribute(pixels, "SizeY").value_or(""));
  if (!size_x || !size_y || *size_x != width || *size_y != height)
    return "OME-XML says its planes are " +
           attribute(pixels, "SizeX").value_or("?") + " x " +
           attribute(pixels, "SizeY").value_or("?") +
           " pixels, not the pages' " + size_text(width, height);
  const auto size_c = axis_size(pixels, "SizeC");
  const auto size_z = axis_size(pixels, "SizeZ");
  const auto size_t_ = axis_size(pixels, "SizeT");
  if (!size_c || !size_z || !size_t_)
    return std::string("OME-XML gives a size of C, Z or T that is not a "
                       "whole number from 1");
  // SizeC counts samples: an RGB page is one plane of three.
  if (*size_c % samples != 0)
    return "OME-XML gives SizeC " + std::to_string(*size_c) +
           ", not a multiple of the pages' " + std::to_string(samples) +
           " samples";
  // The division is exact after the check above: SizeC 6 with 3 samples a page gives 2 channels,
  // while SizeC 4 with 3 samples is refused.
  axes.channels = *size_c / samples;
  axes.z = *size_z;
  axes.t = *size_t_;
  // With no DimensionOrder, XYCZT is assumed.
  axes.order = attribute(pixels, "DimensionOrder").value_or("XYCZT");
  if (!is_dimension_order(axes.order))
    return "OME-XML gives the dimension order '" + axes.order +
           "', not one of XYCZT, XYCTZ, XYZCT, XYZTC, XYTCZ and XYTZC";
  // Names are carried only when there is exactly one per channel; otherwise none are kept.
  if (found.channel_names.size() == axes.channels)
    axes.channel_names = found.channel_names;
  // Physical sizes are optional: a missing or unusable one stays unset instead of failing.
  axes.pixel_width = ome_length(pixels, "X");
  axes.pixel_height = ome_length(pixels, "Y");
  axes.pixel_depth = ome_length(pixels, "Z");
  // Each run of pages must hold its planes in the order the pages come.
  if (!found.tiff_data_readable)
    return std::string("OME-XML gives a TiffData place that is not a whole "
                       "number");
  // Only each element's first plane is checked: it must be the plane that plane_at places at that
  // page index under the axes' order.
  for (const TiffDataAt &at : found.tiff_data) {
    const PlaneAt &p = at.plane;
    if (p.c >= axes.channels || p.z >= axes.z || p.t >= axes.t)
      return "OME-XML puts a plane at C " + std::to_string(p.c) + ", Z " +
             std::to_string(p.z) + ", T " + std::to_string(p.t) +
             ", past its sizes";
    bool in_order = false;
    // A page index past the planes' count cannot be in order.
    if (std::uint64_t(at.ifd) < axes.planes()) {
      const PlaneAt expected = plane_at(axes, at.ifd);
      in_order = std::tie(expected.c, expected.z, expected.t) ==
                 std::tie(p.c, p.z, p.t);
    }
    if (!in_order)
      return "OME-XML puts the plane at C " + std::to_string(p.c) + ", Z " +
             std::to_string(p.z) + ", T " + std::to_string(p.t) +
             " in page " + std::to_string(std::uint64_t(at.ifd) + 1) +
             ", not in the order of its " + axes.order +
             " planes, which --planes all keeps";
  }
  return std::nullopt;
}

// ImageJ's description: "key=value" lines.
std::optional<std::string> imagej_value(const std::string &description,
                                        const std::string &key) {
  // Line by line, the key must start its line; the first match wins, and a trailing '\r' of a CRLF
  // line is dropped: "channels=3\r\nslices=5" gives "5" for "slices".
  std::size_t at = 0;
  while (at < description.size()) {
    std::size_t end = description.find('\n', at);
    if (end == std::string::npos)
      end = description.size();
    if (description.compare(at, key.size() + 1, key + "=") == 0) {
      std::string value =
          description.substr(at + key.size() + 1, end - at - key.size() - 1);
      if (!value.empty() && value.back() == '\r')
        value.pop_back();
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// ImageJ's unit as OME names it; none for a unit it has no simple name for.
std::optional<std::string> imagej_unit(const std::string &unit) {
  // The spellings of micrometres ImageJ may write, raw or escaped, all become the UTF-8 name OME
  // uses.
  if (unit == "micron" || unit == "microns" || unit == "um" ||
      unit == "\\u00B5m" || unit == "\xC2\xB5m" || unit == "\xB5m")
    return std::string("\xC2\xB5m");
  for (const char *same : {"nm", "mm", "cm", "m"})
    if (unit == same)
      return unit;
  return std::nullopt;
}

Failure imagej_planes(const std::string &description, PlaneAxes &axes) {
  // Paired by index with keys: channels gives channels, slices gives z, frames gives t; keys
  // absent keep the sizes set by described_planes.
  std::uint32_t *const sizes[] = {&axes.channels, &axes.z, &axes.t};
  const char *const keys[] = {"channels", "slices", "frames"};
  bool given = false;
  for (int k = 0; k < 3; ++k)
    if (const auto text = imagej_value(description, keys[k])) {
      const auto size = whole_number(*text);
      if (!size || *size == 0)
        return std::string("ImageJ description gives ") + keys[k] + "=" +
               *text + ", not a whole number from 1";
      *sizes[k] = *size;
      given = true;
    }
  const auto images = imagej_value(description, "images");
  const auto image_count = images ? whole_number(*images) : std::nullopt;
  // An images key present but not a whole number from 1 fails, just as a bad size key does.
  if (images && (!image_count || *image_count == 0))
    return "ImageJ description gives images=" + *images +
           ", not a whole number from 1";
  // A stack of no hyperstack's sizes is a stack of slices.
  if (!given && image_count)
    axes.z = *image_count;
  // For example images=12 with channels=2, slices=3, frames=2 agrees; images=10 with none of the
  // three sets z to 10 first and so agrees too.
  if (image_count && *image_count != axes.planes())
    return "ImageJ description gives images=" + *images + " but " +
           std::to_string(axes.planes()) +
           " planes of its channels, slices and frames";
  // Only this order is set for ImageJ hyperstacks.
  axes.order = "XYCZT";
  const auto unit = imagej_value(description, "unit");
  const auto ome_unit = unit ? imagej_unit(*unit) : std::nullopt;
  const auto spacing = imagej_value(description, "spacing");
  // Spacing sets the depth only when the unit is one OME can name and the spacing is a positive
  // number.
  if (ome_unit && spacing)
    if (const auto depth = positive_number(*spacing))
      axes.pixel_depth = OmeLength{*depth, *ome_unit};
  return std::nullopt;
}

// ImageJ gives a pixel's size as the resolution, in pixels a unit of its
// own naming, with no ResolutionUnit.
void imagej_pixel_size(TIFF *tif, const std::string &description,
                       PlaneAxes &axes) {
  const auto unit = imagej_value(description, "unit");
  const auto ome_unit = unit ? imagej_unit(*unit) : std::nullopt;
  // TIFFGetFieldDefaulted reports inch for a page without the tag, so only a page that names
  // RESUNIT_NONE is read this way.
  std::uint16_t resolution_unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &resolution_unit);
  if (!ome_unit || resolution_unit != RESUNIT_NONE)
    return;
  // Resolution counts pixels a unit, so a pixel's size is its inverse: an XResolution of 2 with
  // unit "micron" gives 0.5 of the UTF-8 micrometre unit.
  float x = 0, y = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && x > 0)
    axes.pixel_width = OmeLength{1.0 / x, *ome_unit};
  if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) && y > 0)
    axes.pixel_height = OmeLength{1.0 / y, *ome_unit};
}

bool is_imagej(const std::string &description) {
  // ImageJ's description begins with "ImageJ=" on its first line.
  return description.compare(0, 7, "ImageJ=") == 0;
}

// Whether two pages' samples and sizes are the same, so that one OME image
// holds both.
bool same_plane_layout(const SourceLayout &a, const SourceLayout &b) {
  // Compared as a tuple, so every one of these fields must match, the sample layout as well as the
  // size.
  const auto fields = [](const SourceLayout &s) {
    return std::make_tuple(s.width, s.height, s.bits, s.samples, s.planar,
                           s.photometric, s.extra_count, s.sample_format,
                           s.rgba_read);
  };
  return fields(a) == fields(b);
}

std::string layout_text(const SourceLayout &s) {
  return size_text(s.width, s.height) + " pixels of " +
         std::to_string(s.samples) + " samples of " + std::to_string(s.bits) +
         " bits (photometric " + std::to_string(s.photometric) + ")";
}

// The full-size pages of the file, counted up to most_planes, each of the
// first one's layout.
Failure read_pages(TIFF *tif, LibtiffMessages &messages, SourceLayout &first,
                   std::vector<std::uint64_t> &pages) {
  // Counts every directory read, reduced or not, so that messages name the page as the file orders
  // it.
  std::uint32_t page = 0;
  for (;;) {
    ++page;
    std::uint32_t type = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &type);
    // The first directory is taken whatever its type; later ones only when not marked as
    // reduced-resolution.
    if (page == 1 || (type & FILETYPE_REDUCEDIMAGE) == 0) {
      // Tested before adding: most_planes pages pass, one more fails.
      if (pages.size() == most_planes)
        return "holds more than " + std::to_string(most_planes) +
               " full-size pages, more planes than --planes all takes";
      SourceLayout layout;
      if (Failure f = read_source_layout(tif, layout))
        return "cannot be read: its page " + std::to_string(page) + ": " + *f;
      if (pages.empty())
        first = layout;
      else if (!same_plane_layout(first, layout))
        return "has page " + std::to_string(page) + " of " +
               layout_text(layout) + ", page 1 of " + layout_text(first) +
               ": --planes all takes pages of one size and sample layout";
      // Each page is kept by its directory's offset, so read_source_planes can return to the
      // first.
      pages.push_back(TIFFCurrentDirOffset(tif));
    }
    if (TIFFLastDirectory(tif))
      return std::nullopt;
    // Only the messages this read adds go into its failure.
    const std::size_t before = messages.count();
    // The page that failed is the next one, hence page + 1.
    if (!TIFFReadDirectory(tif))
      return "cannot be read: its page " + std::to_string(page + 1) + ": " +
             messages.since(before);
  }
}

} // namespace

std::optional<std::string> described_planes(const std::string &description,
                                            std::uint32_t width,
                                            std::uint32_t height,
                                            std::uint16_t samples,
                                            std::uint32_t pages,
                                            PlaneAxes &axes) {
  // Cleared so that nothing from an earlier call is left in `axes`.
  axes = PlaneAxes();
  Failure problem;
  const char *source = "description";
  if (is_ome_xml(description)) {
    problem = ome_planes(description, width, height, samples, axes);
    source = "OME-XML";
  } else if (is_imagej(description)) {
    problem = imagej_planes(description, axes);
    source = "ImageJ description";
  } else {
    // A description of neither kind has each page taken as a channel of its own.
    axes.channels = pages;
  }
  if (problem)
    return problem;
  // The failure names whichever kind of description made the claim.
  if (axes.planes() != pages)
    return std::string(source) + " claims " + std::to_string(axes.planes()) +
           " planes (C " + std::to_string(axes.channels) + ", Z " +
           std::to_string(axes.z) + ", T " + std::to_string(axes.t) +
           "), but the file holds " + std::to_string(pages) + " full-size " +
           (pages == 1 ? "page" : "pages");
  return std::nullopt;
}

std::optional<std::string> read_source_planes(const SourceFile &file,
                                              SourcePlanes &out) {
  LibtiffMessages messages(file.path());
  // Strip and tile tables read only when asked for: counting the pages
  // reads each directory's entries alone.
  const TiffHandle tif = file.tiff(messages, "mO");
  // Every message so far explains the failure, hence since(0).
  if (!tif)
    return "cannot be read: " + messages.since(0);
  char *text = nullptr;
  // The description is the first directory's; with no such tag it is empty and neither kind of
  // description matches.
  const std::string description =
      TIFFGetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, &text) && text
          ? std::string(text)
          : std::string();
  SourceLayout first;
  // Cleared before read_pages appends one offset per full-size page.
  out.directories.clear();
  if (Failure f = read_pages(tif.get(), messages, first, out.directories))
    return "taking its planes: it " + *f;
  if (Failure f = described_planes(description, first.width, first.height,
                                   first.samples, out.count(), out.axes))
    return "taking its planes: its " + *f;
  if (is_imagej(description)) {
    // Counting the pages left the handle on the last directory; going back to the first reads the
    // resolution of page 1, which read_pages always records when it succeeds.
    if (!TIFFSetSubDirectory(tif.get(), toff_t(out.directories[0])))
      return "cannot be read: " + messages.since(0);
    // Only ImageJ files get their pixel size from the resolution tags; OME's comes from its XML.
    imagej_pixel_size(tif.get(), description, out.axes);
  }
  return std::nullopt;
}
