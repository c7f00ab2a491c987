// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// What every directory of a pyramid is measured in.

#include <cstdint>
#include <optional>
#include <string>

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The side of the square tiles a pyramid's directories are stored in
// unless asked otherwise (the window's and the tools' only side).
constexpr std::uint32_t tile_side = 256;

// How a pyramid's tiles are stored.
enum class Compression { none, lzw, deflate, zstd, jpeg, webp };

// What the levels' samples are: 8-bit RGB, as the tools make them, or the
// full-size image's own layout.
enum class LevelSamples { rgb8, keep };

// How the sum of four integer samples becomes one: each sample's quarter
// rounded down, added (255 becomes 252); or the sum plus 2, divided by 4, the
// nearest whole value (255 stays 255).
enum class Rounding { floor, nearest };

// How a 2 x 2 block of a level becomes one pixel of the next: the mean of
// each sample (by Rounding); or a value the block holds, so that no level
// holds a value directory 0 lacks (labels, classes): its upper-left pixel,
// its most frequent pixel (ties to the upper left), or each sample's least,
// greatest or lower middle value.
enum class ReduceRule { mean, nearest, mode, min, max, median };

// Where the levels' directories are: after directory 0 in the file's chain
// (pages), as SubIFDs of directory 0 with OME-XML (subifd), or both, the
// two sets of directories pointing at the same tiles.
enum class LevelLayout { pages, subifd, both };

// Which planes of a source (its pages, or the planes of an OME-TIFF) get a
// pyramid: the first alone, or every one, each a top-level directory of the
// one file with its levels as its SubIFDs, in the source's order.
enum class PlanePick { first, all };

struct PyramidForm {
  Compression compression = Compression::none;
  // 1 to 100, for jpeg and webp.
  int quality = 85;
  // webp only: every sample kept exactly.
  bool lossless = false;
  // jpeg and webp: what an image whose samples the codec cannot hold (see
  // codec_problem) is made with instead, one that keeps every sample; none:
  // such an image is not made.
  Compression fallback = Compression::deflate;
  // A multiple of 16 from 16 to 4096.
  std::uint32_t tile_side = ::tile_side;
  // The window's and the tools' levels unless asked otherwise.
  LevelSamples samples = LevelSamples::rgb8;
  Rounding rounding = Rounding::floor;
  ReduceRule reduce = ReduceRule::mean;
  LevelLayout layout = LevelLayout::pages;
  PlanePick planes = PlanePick::first;
  // The planes the file holds: 1, or with PlanePick::all the source's, as
  // the run that made it found them.
  std::uint32_t plane_count = 1;

  // The levels are SubIFDs of directory 0, which then holds OME-XML.
  bool has_subifds() const { return layout != LevelLayout::pages; }
  // The levels stand in the file's chain after directory 0.
  bool levels_in_chain() const { return layout != LevelLayout::subifd; }

  // Whether a decoded tile is exactly what was encoded.
  bool keeps_samples() const {
    return compression != Compression::jpeg &&
           (compression != Compression::webp || lossless);
  }
};

// "keep", "nearest", "subifd", ... as the options name them; and the value
// of that name, none for another name.
const char *samples_name(LevelSamples samples);
std::optional<LevelSamples> samples_named(const std::string &name);
const char *rounding_name(Rounding rounding);
std::optional<Rounding> rounding_named(const std::string &name);
const char *reduce_name(ReduceRule reduce);
std::optional<ReduceRule> reduce_named(const std::string &name);
const char *layout_name(LevelLayout layout);
std::optional<LevelLayout> layout_named(const std::string &name);
const char *planes_name(PlanePick planes);
std::optional<PlanePick> planes_named(const std::string &name);

// What the description of each level made by `reduce` says, so that the
// form can be read back from the file; empty for the mean, whose levels
// carry no description.
std::string reduction_mark(ReduceRule reduce);

// "none", "lzw", ... as the options name them.
const char *compression_name(Compression compression);
// The compression of that name; none for another name.
std::optional<Compression> compression_named(const std::string &name);
// The TIFF Compression tag's value for it.
std::uint16_t compression_tag(Compression compression);

// Classic TIFF addresses its data with 32-bit offsets, so a file stops at
// 4 GiB; BigTIFF has no such limit but not every reader opens it.
enum class TiffFormat { classic, big };
