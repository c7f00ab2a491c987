// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// The planes of a source as --planes all takes them: its full-size pages
// (those not marked reduced-resolution), in the file's order, laid out
// along channels, z and time as its description says: its OME-XML, or
// ImageJ's channels=, slices= and frames=, or else the pages as channels.
// What the description claims is checked against the pages the file holds
// before anything is made for either, and the pages are counted with a
// bound, so a damaged header costs neither time nor memory.

#include "pyramid/tiff/ome_xml.h"
#include "pyramid/tiff/source_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The most planes a source may have: past it, the count is not believed.
constexpr std::uint32_t most_planes = 65535;

struct SourcePlanes {
  // Where each plane's directory is in the file.
  std::vector<std::uint64_t> directories;
  PlaneAxes axes;

  std::uint32_t count() const { return std::uint32_t(directories.size()); }
};

// Reads the planes of `file`; why they cannot be taken (pages of other
// sizes or samples, a description that claims other planes than the file
// holds, more than most_planes pages), worded to follow the image's name;
// none when they can.
std::optional<std::string> read_source_planes(const SourceFile &file,
                                              SourcePlanes &out);

// The planes a description tells of, of pages of `width` x `height` pixels
// of `samples` samples: OME-XML's, ImageJ's, or none (a description of
// neither, whose pages are then channels); why it is not one such a file
// can have, worded to follow "its"; `pages` the pages the file holds.
std::optional<std::string> described_planes(const std::string &description,
                                            std::uint32_t width,
                                            std::uint32_t height,
                                            std::uint16_t samples,
                                            std::uint32_t pages,
                                            PlaneAxes &axes);
