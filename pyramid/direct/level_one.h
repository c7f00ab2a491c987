// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// How level 1's rows are made from the source while its rows
// are read for directory 0.

#include "pyramid/direct/level_chain.h"
#include "pyramid/tiff/source_file.h"
#include "pyramid/tiff/source_tags.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace direct {

// How level 1 is read from the source. `automatic` takes the samples of
// directory 0 where libtiff's RGBA read would only repack them (8-bit RGB
// and grey); `rgba` always uses the RGBA read, which the tests compare the
// other against.
enum class LevelOneRead { automatic, rgba };

// Takes the rows of each band of the source as they are read and makes
// level 1's rows of them. Its failures name the step and the cause.
class LevelOneFeed {
public:
  virtual ~LevelOneFeed() = default;
  // Stored row y of `plane`.
  virtual std::optional<std::string> take(std::uint16_t /*plane*/,
                                          std::uint32_t /*y*/,
                                          const std::uint8_t * /*line*/) {
    return std::nullopt;
  }
  // Every plane of the band of `rows` rows from row `top` has been taken.
  virtual std::optional<std::string> band_read(std::uint32_t /*top*/,
                                               std::uint32_t /*rows*/) {
    return std::nullopt;
  }
};

// What level 1 needs of the source: `level1` is nullptr for a pyramid
// without levels, whose feed takes nothing.
struct LevelOneSource {
  TIFF *tif;               // the handle directory 0 is read through
  const SourceFile &file;  // the source, for a second handle
  const SourceLayout &src;
  std::size_t row_bytes;   // of one stored row of one plane
  std::uint16_t planes;    // stored planes
  std::uint32_t side;      // rows of a band
  Level *level1;
};

// Where level 1 is made of directory 0's stored rows as they stand (8-bit
// RGB and grey read as such, or the source's own samples stored together),
// how; none where they are first converted or put together.
std::optional<Halving> halving_of_stored_rows(const LevelOneSource &source,
                                              LevelOneRead read);

// The way that suits the source: its own samples, libtiff's conversion of
// the rows read, or libtiff's RGBA read of the file. Sets `feed`, or says
// why level 1 cannot be made.
std::optional<std::string> make_level_one_feed(const LevelOneSource &source,
                                               LevelOneRead read,
                                               std::unique_ptr<LevelOneFeed> &feed);

} // namespace direct
