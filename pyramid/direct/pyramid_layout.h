// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The pyramid's directories and the place of every byte of the
// file, settled before the first pixel is read.

#include "pyramid/tiff/source_planes.h"
#include "pyramid/tiff/source_tags.h"
#include "pyramid/tiff/tiff_layout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace direct {

// Directory 0's samples: the source's as stored, in a tile of `side`.
TileSamples full_size_samples(const SourceLayout &src, std::uint32_t side);

// Directory 0: the source's samples as stored, with the tags tiffcp
// carries, marked as the full-size image.
tiff_layout::Directory full_size_directory(TIFF *tif, const SourceLayout &src,
                                           std::uint32_t side = tile_side);

// What a level's pixels are: 8-bit RGB, or directory 0's samples, always
// stored together, with its extra samples' kinds.
struct LevelPixels {
  TileSamples samples;
  std::vector<std::uint16_t> extra;
};

// The tools' levels: 8-bit RGB.
LevelPixels rgb8_pixels(std::uint32_t side = tile_side);

// Why levels made by `rule` cannot hold the source's samples as they stand
// (palette indices of 4 bits, 1-bit samples, for the mean; CIELab, ...);
// none when they can.
std::optional<std::string> samples_not_reduced(const SourceLayout &src,
                                               ReduceRule rule);

// Why the codec of `form` cannot hold the samples of the pyramid of `src`
// with `levels` levels, directory 0's or the levels', naming the option and
// the layout; none when it can.
std::optional<std::string> codec_refusal(const SourceLayout &src,
                                         const PyramidForm &form, int levels);

// Makes `form`, the form asked for, the one the pyramid of `src` with
// `levels` levels is made in: where its codec cannot hold the samples
// (codec_refusal), the form's lossless fallback, `note` then saying why.
// Why the pyramid cannot be made at all (the form has no fallback), or
// none.
std::optional<std::string> form_for_source(const SourceLayout &src,
                                           int levels, PyramidForm &form,
                                           std::optional<std::string> &note);

// A level of `pixels` in the full-size image's orientation, marked as a
// reduced-resolution image; for 8-bit RGB, the tags the tools' level images
// have.
tiff_layout::Directory level_directory(ImageSize size,
                                       std::uint16_t orientation,
                                       const LevelPixels &pixels);
inline tiff_layout::Directory level_directory(ImageSize size,
                                              std::uint16_t orientation,
                                              std::uint32_t side = tile_side) {
  return level_directory(size, orientation, rgb8_pixels(side));
}

struct PyramidLayout {
  // What the pyramid is made in: the form asked for, or its fallback
  // (form_for_source).
  PyramidForm form;
  // Directory 0, then one per level.
  std::vector<tiff_layout::Directory> directories;
  TiffFormat format = TiffFormat::classic;
  tiff_layout::SubIfds sub = tiff_layout::SubIfds::none;
  // The file's sizes, known before its head is made.
  tiff_layout::FilePlan plan;
  // Where the head begins: 0, or a plane's (PlanePlace::base).
  std::uint64_t base = 0;
  // Made by make_head.
  tiff_layout::LaidOutFile file;
  // What the run is to say of the image it made (the source's name goes
  // before each): levels that could not keep the source's samples.
  std::vector<std::string> notes;
};

// Where the pyramid of one plane of a source of several goes in the file
// that holds them all: after the planes before it, in the format chosen
// for the whole file. The first holds the OME-XML of every plane, and with
// LevelLayout::both its levels in the chain too; the others' levels are
// their SubIFDs alone, so that a reader of the chain (OpenSlide) sees the
// first plane's pyramid alone.
struct PlanePlace {
  const SourcePlanes *planes = nullptr;
  std::uint32_t index = 0;
  // Where the plane's head begins: 0 for the first.
  std::uint64_t base = 0;
  TiffFormat format = TiffFormat::classic;
};

// Lays out the pyramid of `levels` levels over the source's current
// directory in `form`, in the format the tools would choose for it
// uncompressed (so both make BigTIFF of the same images): its directories
// and the plan of its file, whose head (the tables of every tile's place,
// megabytes for a large image of small tiles) is not made yet, so that its
// memory can be counted first. The failure says why it cannot be, such as
// samples the form's codec cannot hold when it has no fallback.
// With `plane`, the layout is of that plane, where it says.
std::optional<std::string> plan_pyramid(TIFF *tif, const SourceLayout &src,
                                        std::uint32_t bytes_per_pixel,
                                        int levels, const PyramidForm &form,
                                        PyramidLayout &out,
                                        const PlanePlace *plane = nullptr);

// Makes the head of the file planned: `layout.file`.
void make_head(PyramidLayout &layout);

// plan_pyramid, then make_head.
std::optional<std::string> lay_out_pyramid(TIFF *tif, const SourceLayout &src,
                                           std::uint32_t bytes_per_pixel,
                                           int levels, const PyramidForm &form,
                                           PyramidLayout &out);

} // namespace direct
